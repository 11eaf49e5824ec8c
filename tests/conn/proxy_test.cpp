#include "runtime/conn/mqtt/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/conn/mqtt/mqtt.h"

namespace {

TEST(Socks5Url, Parses) {
  auto p = mqtt::ParseSocks5("socks5://user:p%40ss@proxy.local:1081");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "proxy.local");
  EXPECT_EQ(p->port, 1081);
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "p@ss");

  p = mqtt::ParseSocks5("SOCKS5h://10.0.0.1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "10.0.0.1");
  EXPECT_EQ(p->port, 1080);
  EXPECT_TRUE(p->user.empty());

  p = mqtt::ParseSocks5("socks5://[::1]:9050/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 9050);

  for (const char* bad :
       {"", "http://proxy:3128", "socks4://p:1", "socks5://", "socks5://h:x", "socks5://h:70000"})
    EXPECT_FALSE(mqtt::ParseSocks5(bad)) << bad;
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"", "broker", 1883, false},
      {"*", "anything", 1883, true},
      {"broker", "broker", 1883, true},
      {"broker", "BROKER", 1883, true},
      {"example.com", "mq.example.com", 1883, true},
      {"example.com", "badexample.com", 1883, false},
      {".example.com", "example.com", 1883, true},
      {"*.example.com", "a.b.example.com", 1883, true},
      {" other , broker ", "broker", 1883, true},
      {"broker:1883", "broker", 1883, true},
      {"broker:1884", "broker", 1883, false},
      {"10.1.2.3", "10.1.2.3", 1883, true},
      {"10.1.2.3", "10.1.2.4", 1883, false},
      {"10.0.0.0/8", "10.200.1.1", 1883, true},
      {"10.0.0.0/8", "11.0.0.1", 1883, false},
      {"10.0.0.0/8", "tenhost", 1883, false},
      {"::1", "::1", 1883, true},
      {"fd00::/8", "fd12::5", 1883, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mqtt::NoProxyMatches(c.list, c.host, c.port), c.bypass)
        << "'" << c.list << "' vs " << c.host << ":" << c.port;
}

TEST(NoProxy, ProxyForReadsBothSpellings) {
  ::unsetenv("all_proxy");
  ::unsetenv("no_proxy");
  ::setenv("ALL_PROXY", "socks5://p:1", 1);
  EXPECT_EQ(mqtt::ProxyFor("broker", 1883), "socks5://p:1");
  ::setenv("NO_PROXY", "broker", 1);
  EXPECT_EQ(mqtt::ProxyFor("broker", 1883), "");
  ::setenv("no_proxy", "other", 1);
  EXPECT_EQ(mqtt::ProxyFor("broker", 1883), "socks5://p:1") << "lower case wins";
  ::unsetenv("ALL_PROXY");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_EQ(mqtt::ProxyFor("broker", 1883), "");
}

}  // namespace
