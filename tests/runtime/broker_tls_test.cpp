// The broker TLS settings as the start reads them: defaults, the verifyHost rule, and files that
// cannot be read named with their setting.
#include "runtime/app/broker_tls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace driver::app {
namespace {

namespace fs = std::filesystem;

// Builds a settings store whose lookup reads only the given map; a name absent from it yields
// nullopt, so every setting not listed reads as unset. The map is captured by value, so the store
// keeps its own copy after the call returns.
settings::Store StoreWith(std::map<std::string, std::string> env) {
  return settings::Store([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Both CAFILE values name a path that does not exist, yet the read succeeds for each broker: with
// tls unset the file settings go unchecked, and verifyHost still reads as true.
TEST(BrokerTls, OffByDefaultForBothBrokersAndTheFilesAreNotLookedAt) {
  for (const char* broker : {"mqtt", "rabbit"}) {
    auto t = ReadBrokerTls(StoreWith({{"MQTT.CAFILE", "/no/such"}, {"RABBIT.CAFILE", "/no/such"}}),
                           broker);
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->enabled);
    EXPECT_TRUE(t->verifyHost);
  }
}

// The security switches take the store's boolean spellings and nothing else: a value that is
// neither refuses the start rather than reading as false (plain TCP, the host name unchecked).
TEST(BrokerTls, SwitchesAcceptOnlyTheStoresSpellingsOfTrueAndFalse) {
  // One raw text and what it must read as; the same table is run for both switches of both
  // brokers.
  struct Spelling {
    const char* text;
    std::optional<bool> value;  // nullopt: refused
  };
  const std::vector<Spelling> spellings = {
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"t", true},
      {"T", true},
      {"1", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"f", false},
      {"F", false},
      {"0", false},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {"no", std::nullopt},
      {"off", std::nullopt},
      {"tRUE", std::nullopt},
      {"y", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"enabled", std::nullopt},
  };
  for (const char* broker : {"mqtt", "rabbit"}) {
    for (const char* key : {"tls", "verifyHost"}) {
      for (const auto& sp : spellings) {
        // The setting name keeps the mixed case the error text uses, e.g. "mqtt.verifyHost"; the
        // store is then fed the upper-cased form, "MQTT.VERIFYHOST", as its environment name.
        const std::string name = std::string(broker) + "." + key;
        SCOPED_TRACE(name + " = " + sp.text);
        std::string env_name = name;
        for (auto& c : env_name) c = static_cast<char>(std::toupper(c));
        auto t = ReadBrokerTls(StoreWith({{env_name, sp.text}}), broker);
        if (!sp.value) {
          // The streamed value is only evaluated when the assertion fails, that is when a refused
          // spelling was wrongly accepted, and shows what it was read as.
          ASSERT_FALSE(t) << "read as " << (std::string(key) == "tls" ? t->enabled : t->verifyHost);
          // The refusal quotes the raw text unchanged and names the setting in mixed case, e.g.
          // mqtt.tls: "yes" is neither true nor false.
          EXPECT_EQ(t.error(), name + ": \"" + sp.text + "\" is neither true nor false");
          continue;
        }
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(std::string(key) == "tls" ? t->enabled : t->verifyHost, *sp.value);
      }
    }
  }
  // The same from the settings file, where YAML's own yes/on stay text.
  for (const char* text : {"mqtt:\n  tls: yes\n", "mqtt:\n  tls: on\n", "MQTT:\n  TLS: Yes\n"}) {
    SCOPED_TRACE(text);
    // The fallback returns nullopt for every name, so only the YAML text supplies values. The
    // upper-cased "MQTT:"/"TLS:" keys still reach mqtt.tls, since the error names that setting,
    // and YAML's yes/on arrive as text that the switch refuses.
    auto store = settings::Store::Parse(text, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(store) << store.error();
    auto t = ReadBrokerTls(*store, "mqtt");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("mqtt.tls: \"")) << t.error();
  }
}

// One row of the table below: ok chooses between comparing the whole error text and checking the
// values read.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;  // besides MQTT.TLS=true
  bool ok;
  bool verify_host;
  std::string error;  // when refused: the whole text; "{dir}" is the test's directory
};

TEST(BrokerTls, WhenOnFilesMustBeReadableAndVerifyHostIsOffOnlyWhenSaid) {
  // The directory carries the process id, so two runs at once use different directories.
  const fs::path dir = fs::temp_directory_path() / ("broker-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Each file holds the single byte "x" and the rows that name them still succeed, so these cases
  // exercise reading the files, not their content.
  for (const char* f : {"ca.pem", "c.pem", "k.pem"}) std::ofstream(dir / f) << "x";
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {"CA only", {{"MQTT.CAFILE", d + "/ca.pem"}}, true, true, ""},
      {"system CAs", {}, true, true, ""},
      {"client certificate",
       {{"MQTT.CERTFILE", d + "/c.pem"}, {"MQTT.KEYFILE", d + "/k.pem"}, {"MQTT.KEYPASSWORD", "s"}},
       true,
       true,
       ""},
      {"verifyHost false", {{"MQTT.VERIFYHOST", "false"}}, true, false, ""},
      {"verifyHost 0", {{"MQTT.VERIFYHOST", "0"}}, true, false, ""},
      {"verifyHost True", {{"MQTT.VERIFYHOST", "True"}}, true, true, ""},
      {"verifyHost no is not false",
       {{"MQTT.VERIFYHOST", "no"}},
       false,
       true,
       "mqtt.verifyHost: \"no\" is neither true nor false"},
      {"missing CA file",
       {{"MQTT.CAFILE", d + "/none.pem"}},
       false,
       true,
       "mqtt.caFile: cannot read \"" + d + "/none.pem\": No such file or directory"},
      {"missing key file",
       {{"MQTT.CERTFILE", d + "/c.pem"},
        {"MQTT.KEYFILE", d + "/none.key"},
        {"MQTT.KEYPASSWORD", "secret-pass"}},
       false,
       true,
       "mqtt.keyFile: cannot read \"" + d + "/none.key\": No such file or directory"},
      {"certificate without key",
       {{"MQTT.CERTFILE", d + "/c.pem"}},
       false,
       true,
       "mqtt.certFile and mqtt.keyFile go together: set both or neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // TLS is forced on in every row, because with it off the file settings are never looked at.
    env["MQTT.TLS"] = "true";
    auto t = ReadBrokerTls(StoreWith(env), "mqtt");
    if (!c.ok) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.error);
      // The key password set in the "missing key file" row must not appear in any refusal text.
      EXPECT_EQ(t.error().find("secret-pass"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->enabled);
    EXPECT_EQ(t->verifyHost, c.verify_host);
    // caFile keeps the configured path as given and stays empty when unset, as in the "system CAs"
    // row.
    EXPECT_EQ(t->caFile, env.contains("MQTT.CAFILE") ? env["MQTT.CAFILE"] : "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace driver::app
