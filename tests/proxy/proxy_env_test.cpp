/*
 * Tests the proxy environment helpers, each driven by a table of inputs and expected results.
 * NoProxyMatches is checked under both rule sets, kBrokerRules and kHttpRules, on the same rows so
 * their differences show side by side. PercentDecode is checked in its two escape modes, and
 * SplitHostPort and SplitAuthority on how they split host and port. Variable is checked on how it
 * reads the two spellings of one environment variable, through a fixture that saves and puts back
 * the process environment around each test.
 */
#include "runtime/conn/proxy/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

TEST(NoProxyRules, EachTransportsReading) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool broker;  // kBrokerRules
    bool http;    // kHttpRules
  };
  // Both rule sets agree on most rows and differ on a few. A leading dot or "*." also matches the
  // bare domain only for the broker. Port 080 matches port 80 only for the broker. "broker:" is
  // skipped by the broker rules but read as "no port" by the HTTP rules. A bare IPv6 address or
  // text after its bracket matches only for the broker, while "user@broker" matches only for HTTP.
  const Case cases[] = {
      // empty lists and entries
      {"", "broker", "1883", false, false},
      {" , ,", "broker", "1883", false, false},
      {" other , broker ", "broker", "1883", true, true},
      {"\tbroker\r\n", "broker", "1883", true, true},
      // "*"
      {"*", "anything", "1883", true, true},
      {"other,*", "10.0.0.1", "1883", true, true},
      {"*x", "x", "1883", false, false},
      // exact names and case
      {"broker", "broker", "1883", true, true},
      {"BROKER", "broker", "1883", true, true},
      {"broker", "Broker", "1883", true, true},
      {"broker", "broker2", "1883", false, false},
      // suffixes on a label boundary
      {"example.com", "mq.example.com", "1883", true, true},
      {"example.com", "a.b.example.com", "1883", true, true},
      {"example.com", "badexample.com", "1883", false, false},
      {"mq.example.com", "example.com", "1883", false, false},
      // leading dot and "*.": the domain itself only for the broker
      {".example.com", "example.com", "1883", true, false},
      {".example.com", "mq.example.com", "1883", true, true},
      {".example.com", "badexample.com", "1883", false, false},
      {"*.example.com", "example.com", "1883", true, false},
      {"*.example.com", "a.b.example.com", "1883", true, true},
      {".", "broker", "1883", false, false},
      // ports
      {"broker:1883", "broker", "1883", true, true},
      {"broker:1884", "broker", "1883", false, false},
      {"other:1883", "broker", "1883", false, false},
      {"broker:080", "broker", "80", true, false},  // numbers vs text as written
      {"broker:", "broker", "1883", false, true},   // skipped vs no port
      {"broker:x", "broker", "1883", false, false},
      {"broker:70000", "broker", "1883", false, false},
      // IPv4 addresses and blocks
      {"10.1.2.3", "10.1.2.3", "1883", true, true},
      {"10.1.2.3", "10.1.2.4", "1883", false, false},
      {"10.1.2.3:1883", "10.1.2.3", "1883", true, true},
      {"10.1.2.3:1884", "10.1.2.3", "1883", false, false},
      {"10.0.0.0/8", "10.200.1.1", "1883", true, true},
      {"10.0.0.0/8", "11.0.0.1", "1883", false, false},
      {"10.0.0.0/8", "tenhost", "1883", false, false},
      {"10.1.2.3/32", "10.1.2.3", "1883", true, true},
      {"0.0.0.0/0", "192.168.1.1", "1883", true, true},
      {"10.0.0.0/33", "10.0.0.1", "1883", false, false},
      {"10.0.0.0/-0", "10.0.0.1", "1883", false, false},
      {"10.0.0.0/8x", "10.0.0.1", "1883", false, false},
      {"10.0.0.0/", "10.0.0.1", "1883", false, false},
      {"10.0.0.0/8", "::1", "1883", false, false},
      // names against addresses: who tells them apart
      {"0.0.1", "10.0.0.1", "1883", true, false},
      {"10.1.2.3", "x.10.1.2.3", "1883", false, true},
      // IPv6
      {"::1", "::1", "1883", true, false},  // a bare address is malformed as an authority
      {"[::1]", "::1", "1883", true, true},
      {"[::1]:1883", "::1", "1883", true, true},
      {"[::1]:1884", "::1", "1883", false, false},
      {"[::1]x", "::1", "1883", true, false},
      {"::1", "::2", "1883", false, false},
      {"[0:0::1]", "::1", "1883", true, true},  // compared as addresses, not as text
      {"FD00::/8", "fd12::5", "1883", true, true},
      {"fd00::/8", "FD12::5", "1883", true, true},
      {"fd00::/8", "fe80::1", "1883", false, false},
      {"fd00::/129", "fd12::5", "1883", false, false},
      {"::1", "127.0.0.1", "1883", false, false},
      // the user part of an authority
      {"user@broker", "broker", "1883", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::NoProxyMatches(c.list, c.host, c.port, proxy::kBrokerRules), c.broker)
        << "broker: '" << c.list << "' vs " << c.host << ":" << c.port;
    EXPECT_EQ(proxy::NoProxyMatches(c.list, c.host, c.port, proxy::kHttpRules), c.http)
        << "http: '" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(PercentDecode, EscapesAndWhatIsNotOne) {
  struct Case {
    const char* in;
    std::string hex;        // Escapes::Hex
    std::string minus_hex;  // Escapes::HexOrMinusHex
  };
  // The two modes differ only on %- followed by one hex digit. HexOrMinusHex turns it into a byte,
  // so %-1 gives 0xff, %-f gives 0xf1 and %-0 gives 0, while Hex leaves it as text. Anything other
  // than % plus two hex digits stays as written, and in %%41 the first % is kept and %41 is
  // decoded.
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"p%40ss", "p@ss", "p@ss"},
      {"%41%62", "Ab", "Ab"},
      {"a%41", "aA", "aA"},
      {"%2b%2B", "++", "++"},
      {"%3A", ":", ":"},
      {"%e4%b8%ad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%", "%", "%"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"x%4", "x%4", "x%4"},
      {"%zz", "%zz", "%zz"},
      {"%4g", "%4g", "%4g"},
      {"%g4", "%g4", "%g4"},
      {"% 4", "% 4", "% 4"},
      {"%%41", "%A", "%A"},
      {"%+1", "%+1", "%+1"},
      {"%-1", "%-1", "\xff"},
      {"%-f", "%-f", "\xf1"},
      {"%-0", "%-0", std::string(1, '\0')},
      {"%-g", "%-g", "%-g"},
      {"%-", "%-", "%-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::PercentDecode(c.in), c.hex) << c.in;
    EXPECT_EQ(proxy::PercentDecode(c.in, proxy::Escapes::HexOrMinusHex), c.minus_hex) << c.in;
  }
}

TEST(HostPort, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  };
  // A port of 0 means none was given. -1 means one was given but is empty, not a number, 0, or
  // above 65535. Brackets are removed only when closed, so a bare ::1 is kept whole with no port
  // and an unclosed [::1 comes back as it is.
  const Case cases[] = {
      {"host", "host", 0},         {"host:1081", "host", 1081}, {"host:", "host", -1},
      {"host:x", "host", -1},      {"host:0", "host", -1},      {"host:65536", "host", -1},
      {"[::1]:9050", "::1", 9050}, {"[::1]", "::1", 0},         {"[::1]:x", "::1", -1},
      {"::1", "::1", 0},           {"[::1", "[::1", 0},         {"", "", 0},
  };
  for (const auto& c : cases) {
    std::string_view host;
    // Starts at 7 so each row proves that SplitHostPort writes the port, including the 0 result.
    int port = 7;
    proxy::SplitHostPort(c.in, host, port);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(HostPort, SplitAuthority) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Unlike SplitHostPort, the port stays text and an empty port after the colon is accepted. User
  // info before @ is dropped. A bare IPv6 address, an unclosed bracket, or text after the bracket
  // other than a port makes the split fail.
  const Case cases[] = {
      {"host", true, "host", ""},
      {"host:8080", true, "host", "8080"},
      {"host:", true, "host", ""},
      {"u:p@host:81", true, "host", "81"},
      {"[::1]:8080", true, "::1", "8080"},
      {"[::1]", true, "::1", ""},
      {"host:8x", false, "", ""},
      {"a:b:c", false, "", ""},
      {"::1", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    const bool ok = proxy::SplitAuthority(c.in, host, port);
    EXPECT_EQ(ok, c.ok) << c.in;
    // On failure the outputs are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// Sets and clears both spellings of one variable, and puts back what was there.
class VariableTest : public ::testing::Test {
 protected:
  // Variable is always given the lower spelling and is expected to look up the upper one as well.
  static constexpr const char* kLower = "proxy_env_test_var";
  static constexpr const char* kUpper = "PROXY_ENV_TEST_VAR";

  // Saves both values before the test body changes them. TearDown still runs when an assertion
  // ends the test early, so the environment is always put back.
  void SetUp() override {
    Save(kLower, lower_);
    Save(kUpper, upper_);
  }
  void TearDown() override {
    Restore(kLower, lower_);
    Restore(kUpper, upper_);
  }

  // A null value unsets the variable; the cases use this to stand for an unset spelling.
  static void Set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  // Leaves `to` empty when the variable is unset, and Restore then unsets it again.
  static void Save(const char* name, std::optional<std::string>& to) {
    if (const char* v = std::getenv(name)) to = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& from) {
    Set(name, from ? from->c_str() : nullptr);
  }
  std::optional<std::string> lower_, upper_;
};

TEST_F(VariableTest, FirstSpellingSetAndNotEmptyWins) {
  struct Case {
    const char* lower;
    const char* upper;
    const char* lower_first;
    const char* upper_first;
  };
  // An empty value counts as unset, so "" with U gives U in both orders. The order decides only
  // when both spellings are set and non-empty: l for LowerFirst, U for UpperFirst. Neither set
  // gives "".
  const Case cases[] = {
      {nullptr, nullptr, "", ""}, {"l", nullptr, "l", "l"}, {nullptr, "U", "U", "U"},
      {"l", "U", "l", "U"},       {"", "U", "U", "U"},      {"l", "", "l", "l"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Set(kLower, c.lower);
    Set(kUpper, c.upper);
    const std::string where =
        std::string(c.lower ? c.lower : "(unset)") + " / " + (c.upper ? c.upper : "(unset)");
    EXPECT_EQ(proxy::Variable(kLower, proxy::CaseOrder::LowerFirst), c.lower_first) << where;
    EXPECT_EQ(proxy::Variable(kLower, proxy::CaseOrder::UpperFirst), c.upper_first) << where;
  }
}

}  // namespace
