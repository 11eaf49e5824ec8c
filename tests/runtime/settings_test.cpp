/*
 * Checks settings::Store, which loads the config file from a directory and answers dotted keys
 * without regard to letter case. The environment is read through an injected lookup, and it wins
 * over the file, which wins over built-in defaults and then zero values. The fixture gives each
 * test its own temporary directory and a map standing in for the environment. Further tests cover
 * file lookup order, the integer and boolean converters, size, depth and alias-expansion limits,
 * Init exiting when no file exists, and parsing from text.
 */
#include "runtime/app/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <map>

namespace settings {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test name, so parallel runs and tests never
// share one. It is removed before and after each test.
class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before Load
    // reads it.
    std::ofstream(dir_ / name) << text;
  }
  // The lookup reads env_ on every call, not at load time. That is why later edits to env_ change
  // what an already loaded Store returns.
  Store::Env Env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsDir, MissingFileIsAnError) {
  auto s = Store::Load(dir_, Env());
  ASSERT_FALSE(s);
  // A missing file yields an error whose text contains "Not Found".
  EXPECT_NE(s.error().find("Not Found"), std::string::npos);
}

// The search order is config.json, then config.yaml, then another extension such as .ini (still
// parsed as YAML), and the bare name last.
TEST_F(SettingsDir, LookupOrderJsonBeforeYamlAndBareNameLast) {
  Write("config", "driver:\n  id: bare\n");
  Write("config.yaml", "driver:\n  id: yaml\n");
  Write("config.json", R"({"driver": {"id": "json"}})");
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->GetString("driver.id"), "json");
  fs::remove(dir_ / "config.json");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "yaml");
  fs::remove(dir_ / "config.yaml");
  Write("config.ini", "driver:\n  id: ini-as-yaml\n");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "ini-as-yaml");
  fs::remove(dir_ / "config.ini");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "bare");
}

// The environment key is the dotted key in upper case, for example DRIVER.ID. The defaults
// expected here are mqtt.username "admin", port 80 and log.level "INFO". Unknown keys give "", 0
// or false.
TEST_F(SettingsDir, PrecedenceEnvironmentFileDefaultZero) {
  Write("config.yaml", "driver:\n  id: file-id\n  sendMethod: rabbit\nmqtt:\n  port: 1999\n");
  env_["DRIVER.ID"] = "env-id";
  env_["MQTT.USERNAME"] = "";  // empty counts as unset
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetString("driver.id"), "env-id");
  EXPECT_EQ(s->GetInt("mqtt.port"), 1999);
  EXPECT_EQ(s->GetString("mqtt.username"), "admin");
  EXPECT_EQ(s->GetInt("port"), 80);
  EXPECT_EQ(s->GetString("log.level"), "INFO");
  EXPECT_EQ(s->GetString("driver.name"), "");
  EXPECT_EQ(s->GetInt("driver.timeout"), 0);
  EXPECT_FALSE(s->GetBool("pprof"));
  // Keys without regard to letter case, both in the file and when reading.
  EXPECT_EQ(s->GetString("driver.sendmethod"), "rabbit");
  EXPECT_EQ(s->GetString("DRIVER.SENDMETHOD"), "rabbit");
  // Clearing the variable makes the file value visible again, because the environment is consulted
  // on each read.
  env_["DRIVER.ID"] = "";
  EXPECT_EQ(s->GetString("driver.id"), "file-id");
}

// GetInt takes a quoted "8080" and the float 12.0, and gives 0 for text that is not a number.
// ToInt itself refuses "12.5" and an overflowing string. GetBool and ToBool accept only the listed
// true spellings, so "yes" and "tRUE" are false.
TEST_F(SettingsDir, IntegerAndBooleanConversions) {
  Write("config.yaml", "port: \"8080\"\nbad: abc\npprof: true\nother: yes\nf: 12.0\n");
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetInt("port"), 8080);
  EXPECT_EQ(s->GetInt("bad"), 0);
  EXPECT_EQ(s->GetInt("f"), 12);
  EXPECT_TRUE(s->GetBool("pprof"));
  EXPECT_FALSE(s->GetBool("other"));
  env_["PORT"] = "9090";
  EXPECT_EQ(s->GetInt("port"), 9090);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBool(t)) << t;
  for (const char* t : {"0", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ToBool(t)) << t;
  EXPECT_EQ(ToInt("-42"), -42);
  EXPECT_EQ(ToInt("+7"), 7);
  EXPECT_EQ(ToInt("12.5"), 0);
  EXPECT_EQ(ToInt("99999999999999999999"), 0);
}

// Broken YAML and a top-level sequence are refused, while an empty file loads.
TEST_F(SettingsDir, UnparsableFileIsAnError) {
  Write("config.yaml", "driver: [unclosed\n");
  EXPECT_FALSE(Store::Load(dir_, Env()));
  Write("config.yaml", "- a\n- b\n");
  EXPECT_FALSE(Store::Load(dir_, Env()));
  Write("config.yaml", "");
  EXPECT_TRUE(Store::Load(dir_, Env()));
}

TEST_F(SettingsDir, InitEndsTheProcessWhenNoFileIsFound) {
  // The threadsafe death-test style runs the test again in a child process. The working directory
  // is switched to the empty test directory, so Init finds no file, logs at fatal and exits with
  // code 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1),
              "time=\".*\" level=fatal msg=\"读取配置, .*Not Found");
  fs::current_path(here);
}

// A switch reads an empty value as its default, and names the key as asked for when refused.
TEST(Settings, SwitchesAreStrictAndAnEmptyValueIsTheDefault) {
  // Parse builds a Store from text with no file. An empty value means the switch's default, and
  // here mqtt.verifyHost defaults to true. The stricter ParseBool also accepts f, F, FALSE and
  // False, and returns nullopt for anything else.
  auto s = Store::Parse("mqtt:\n  tls: \"\"\n  verifyHost: \"\"\nother: \"\"\nx: yes\ny: F\n",
                        [](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->GetSwitch("mqtt.tls"), false);
  EXPECT_EQ(s->GetSwitch("mqtt.verifyHost"), true);
  EXPECT_EQ(s->GetSwitch("other"), false);
  EXPECT_EQ(s->GetSwitch("unknown"), false);
  EXPECT_EQ(s->GetSwitch("y"), false);
  ASSERT_FALSE(s->GetSwitch("X"));
  // The refusal names the key as asked for ("X") and quotes the value from the lower-case file
  // key.
  EXPECT_EQ(s->GetSwitch("X").error(), "X: \"yes\" is neither true nor false");
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(t), false) << t;
  for (const char* t : {"", "yes", "no", "on", "off", "tRUE", "01"})
    EXPECT_EQ(ParseBool(t), std::nullopt) << t;
}

}  // namespace
}  // namespace settings

namespace settings {
namespace {

// Each level is indented one more space: for levels = 2 the text is "k:\n k:\n  leaf: 1\n".
std::string NestedYaml(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += std::string(i, ' ') + "k:\n";
  return out + std::string(levels, ' ') + "leaf: 1\n";
}

TEST_F(SettingsDir, OversizedDeepOrExplodingFilesCannotBeLoaded) {
  struct Case {
    std::string name, text, reason;
  };
  // Mappings that repeat the previous one ten times: 10^7 members when walked.
  std::string laughs = "l0: &l0 {a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1, j: 1}\n";
  for (int i = 1; i <= 7; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {";
    for (char k = 'a'; k <= 'j'; ++k)
      laughs += std::string(1, k) + ": " + prev + (k < 'j' ? ", " : "");
    laughs += "}\n";
  }
  // Few members under long keys (YAML's implicit keys stop at 1024 characters): four keys of
  // 1000 characters a level, each level naming the previous one, so a leaf's dotted key grows
  // by a kilobyte a level while the members stay well under the members' bound.
  std::string longKeys;
  // The eight top-level entries walk to 4+16+…+65536 = 87380 leaves, which is under the 100000
  // member bound. Each leaf under m7 sits beneath a dotted key of about eight kilobytes, so only
  // the byte bound can refuse this file.
  for (int i = 0; i <= 7; ++i) {
    longKeys += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
    for (char k = 'a'; k <= 'd'; ++k) {
      longKeys +=
          std::string(1000, k) + ": " + (i == 0 ? std::string("1") : "*m" + std::to_string(i - 1));
      longKeys += k < 'd' ? ", " : "";
    }
    longKeys += "}\n";
  }
  const std::vector<Case> cases = {
      {"size", "driver:\n  id: d\n" + std::string(settings::kMaxFileBytes, '#'), "larger than"},
      {"depth", NestedYaml(1000), ""},  // yaml-cpp refuses first
      {"flow depth", std::string(200'000, '['), ""},
      {"aliases", laughs, "more than 100000 members"},
      {"aliases under long keys", longKeys, "bytes of keys and values"},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.text);
    auto s = Store::Load(dir_, Env());
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << c.name << ": " << s.error();
  }
  // One hundred levels still load, so the depth limit lies somewhere between 100 and 1000.
  Write("config.yaml", NestedYaml(100));
  EXPECT_TRUE(Store::Load(dir_, Env()));
}

TEST(Settings, MaxMessageMBDefaultsTo16AndReadsTheEnvironment) {
  // Store is built with only an environment lookup and no file, so only defaults and the
  // environment apply.
  Store plain([](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(plain.GetInt("driver.maxMessageMB"), 16);
  Store env([](const std::string& n) {
    return n == "DRIVER.MAXMESSAGEMB" ? std::optional<std::string>("64") : std::nullopt;
  });
  EXPECT_EQ(env.GetInt("driver.maxMessageMB"), 64);
  auto fromFile = Store::Parse("driver:\n  maxMessageMB: 2\n",
                               [](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(fromFile);
  // The key written in the file as maxMessageMB is found under any letter case.
  EXPECT_EQ(fromFile->GetInt("driver.maxmessagemb"), 2);
}

TEST(Settings, SplitRefusedDefaultsToTrueAndCanBeTurnedOff) {
  Store plain([](const std::string&) { return std::optional<std::string>(); });
  // With no file or environment, splitRefused reads true by default.
  EXPECT_TRUE(plain.GetBool("driver.splitRefused"));
  Store env([](const std::string& n) {
    return n == "DRIVER.SPLITREFUSED" ? std::optional<std::string>("false") : std::nullopt;
  });
  EXPECT_FALSE(env.GetBool("driver.splitRefused"));
  auto fromFile = Store::Parse("driver:\n  splitRefused: false\n",
                               [](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(fromFile);
  EXPECT_FALSE(fromFile->GetBool("driver.splitRefused"));
}

}  // namespace
}  // namespace settings
