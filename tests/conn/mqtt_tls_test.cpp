// The broker connection over TLS against a real mosquitto with a TLS listener, with a CA and
// certificates made by openssl for the test run.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/logger/logger.h"
#include "tests/conn/tcp_helpers.h"
#include "tests/support/brokers.h"
#include "tests/support/certs.h"
#include "tests/support/inbox.h"
#include "tests/support/log_capture.h"
#include "tests/support/mqtt_subscriber.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:mosquitto_socks5_set\n";
}

namespace {

using testsupport::Inbox;
using testsupport::Mosquitto;
using testsupport::TestPki;
using testsupport::WaitUntil;

constexpr std::string_view kPrefix = "消息队列连接错误,";

const TestPki& Pki() {
  static std::unique_ptr<TestPki> pki = TestPki::Make();
  if (!pki) {
    ADD_FAILURE() << "openssl could not make the test certificates";
    std::abort();
  }
  return *pki;
}

Mosquitto::Options::Tls BrokerTls(std::string server = "server", bool require_cert = false) {
  return {Pki().Path("ca.pem"), Pki().Path(server + ".pem"), Pki().Path(server + ".key"),
          require_cert};
}

mqtt::TlsOptions ClientTls(std::string ca = "ca.pem") {
  mqtt::TlsOptions t;
  t.enabled = true;
  t.caFile = Pki().Path(ca);
  return t;
}

TEST(MqttTls, PublishesOverTlsAndASubscriberOnThePlainListenerReceivesEveryMessage) {
  auto broker = Mosquitto::Start({.tls = BrokerTls()});
  ASSERT_TRUE(broker);
  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
  Inbox inbox;
  ASSERT_TRUE(sub->Message("tls/#", inbox.Handler()));

  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", broker->tls_port(), "", "", ClientTls());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->OptionsReader().Server, "ssl://127.0.0.1:" + std::to_string(broker->tls_port()));
  EXPECT_TRUE((*c)->OptionsReader().Tls.enabled);
  // One message, a batch of encoded packets (taken apart again for the library), a QoS 0 and a
  // QoS 1 publish, and a payload larger than one TLS record.
  ASSERT_TRUE((*c)->Send("tls/one", "payload-1"));
  std::string packets;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(mqtt::AppendPublish(packets, "tls/batch", "m" + std::to_string(i)));
  ASSERT_TRUE((*c)->SendEncoded(packets, 50));
  ASSERT_TRUE((*c)->Publish("tls/qos0", 0, false, "zero").Wait());
  ASSERT_TRUE((*c)->Publish("tls/qos1", 1, false, "one").Wait());
  const std::string big(100000, 'x');
  ASSERT_TRUE((*c)->Send("tls/big", big));
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == 54; }, 10000)) << inbox.Count();
  EXPECT_TRUE(inbox.Has("tls/one", "payload-1"));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(inbox.Has("tls/batch", "m" + std::to_string(i))) << i;
  EXPECT_TRUE(inbox.Has("tls/qos0", "zero"));
  EXPECT_TRUE(inbox.Has("tls/qos1", "one"));
  EXPECT_TRUE(inbox.Has("tls/big", big));
  // Subscriptions work over TLS too.
  Inbox own;
  ASSERT_TRUE((*c)->Message("back/#", own.Handler()));
  ASSERT_TRUE(sub->Send("back/x", "y"));
  EXPECT_TRUE(WaitUntil([&] { return own.Has("back/x", "y"); }, 10000));
  (*c)->Close();
  sub->Close();
}

// What the client is given, what the broker demands, and what must come of it.
struct Case {
  const char* name;
  std::string server_cert;  // "server": for 127.0.0.1; "elsewhere": for broker.example
  bool require_cert;
  mqtt::TlsOptions tls;
  bool connects;
  std::string error_has;  // when refused: a part of the error text
};

TEST(MqttTls, CertificatesAreCheckedBothWays) {
  auto with = [](mqtt::TlsOptions t, auto edit) {
    edit(t);
    return t;
  };
  const std::string verify = "TLS: the broker's certificate could not be verified";
  const std::vector<Case> cases = {
      {"a broker certificate from another CA is refused", "server", false,
       ClientTls("other-ca.pem"), false, verify},
      {"a certificate for another name is refused", "elsewhere", false, ClientTls(), false,
       verify + " (hostname mismatch"},
      {"a certificate for another name is accepted when verifyHost is off", "elsewhere", false,
       with(ClientTls(), [](auto& t) { t.verifyHost = false; }), true, ""},
      {"verifyHost off still needs the CA", "elsewhere", false,
       with(ClientTls("other-ca.pem"), [](auto& t) { t.verifyHost = false; }), false, verify},
      {"a required client certificate is given", "server", true,
       with(ClientTls(),
            [](auto& t) {
              t.certFile = Pki().Path("client.pem");
              t.keyFile = Pki().Path("client.key");
            }),
       true, ""},
      {"a required client certificate is missing", "server", true, ClientTls(), false, ""},
      {"an encrypted key with its passphrase", "server", true,
       with(ClientTls(),
            [](auto& t) {
              t.certFile = Pki().Path("client.pem");
              t.keyFile = Pki().Path("client-enc.key");
              t.keyPassword = TestPki::kKeyPassphrase;
            }),
       true, ""},
      {"an encrypted key with a wrong passphrase", "server", true,
       with(ClientTls(),
            [](auto& t) {
              t.certFile = Pki().Path("client.pem");
              t.keyFile = Pki().Path("client-enc.key");
              t.keyPassword = std::string(TestPki::kKeyPassphrase) + "-wrong";
            }),
       false, "TLS: "},
      {"an unreadable CA file is named", "server", false, ClientTls("no-such-ca.pem"), false,
       "TLS: CA file \"" + Pki().Path("no-such-ca.pem") + "\" cannot be read"},
      {"a certificate without its key", "server", false,
       with(ClientTls(), [](auto& t) { t.certFile = Pki().Path("client.pem"); }), false,
       "needs both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker =
        Mosquitto::Start({.log_all = false, .tls = BrokerTls(c.server_cert, c.require_cert)});
    ASSERT_TRUE(broker);
    testsupport::DefaultLogCapture log;
    mqtt::ClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(10);
    o.Tls = c.tls;
    auto conn = mqtt::Mqtt::NewMqttWith("127.0.0.1", broker->tls_port(), o);
    if (c.connects) {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_TRUE((*conn)->Send("t", "p"));
      (*conn)->Close();
      continue;
    }
    ASSERT_FALSE(conn);
    std::cerr << "  refused (" << c.name << "): " << conn.error() << "\n";
    EXPECT_TRUE(conn.error().starts_with(kPrefix)) << conn.error();
    EXPECT_NE(conn.error().find(c.error_has), std::string::npos) << conn.error();
    EXPECT_EQ(conn.error().find(TestPki::kKeyPassphrase), std::string::npos) << conn.error();
    EXPECT_EQ(log.Text().find(TestPki::kKeyPassphrase), std::string::npos);
  }
}

TEST(MqttTls, ReconnectsOverTlsAfterTheBrokerRestarts) {
  auto broker = Mosquitto::Start({.tls = BrokerTls()});
  ASSERT_TRUE(broker);
  mqtt::ClientOptions o;
  o.Tls = ClientTls();
  o.MaxReconnectInterval = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", broker->tls_port(), o);
  ASSERT_TRUE(c) << c.error();
  testsupport::DefaultLogCapture log;
  ASSERT_TRUE(broker->Restart());
  ASSERT_TRUE(WaitUntil([&] { return !(*c)->IsConnectionOpen(); }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return (*c)->IsConnectionOpen(); }, 20000)) << log.Text();
  EXPECT_NE(log.Text().find(std::string(kPrefix)), std::string::npos) << log.Text();

  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
  Inbox inbox;
  ASSERT_TRUE(sub->Message("again", inbox.Handler()));
  ASSERT_TRUE((*c)->Send("again", "after"));
  EXPECT_TRUE(WaitUntil([&] { return inbox.Has("again", "after"); }, 10000));
  (*c)->Close();
  sub->Close();
}

// A broker that stops reading (stopped with SIGSTOP) while the client publishes over TLS: Send
// waits for room, the ping watch finds the broker gone, and the waiting Send returns.
TEST(MqttTls, ABrokerThatStopsReadingIsFoundByThePingWatch) {
  auto broker = Mosquitto::Start({.log_all = false, .tls = BrokerTls()});
  ASSERT_TRUE(broker);
  mqtt::ClientOptions o;
  o.Tls = ClientTls();
  o.KeepAlive = std::chrono::seconds(5);  // the least libmosquitto takes
  o.PingTimeout = std::chrono::seconds(1);
  o.MaxReconnectInterval = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", broker->tls_port(), o);
  ASSERT_TRUE(c) << c.error();
  testsupport::DefaultLogCapture log;
  ::kill(broker->pid(), SIGSTOP);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string payload(16384, 'p');
    while (!done && (*c)->IsConnectionOpen()) (void)(*c)->Send("fill", payload);
  });
  const bool found = WaitUntil(
      [&] {
        return log.Text().find("消息队列连接错误,pingresp not received") != std::string::npos;
      },
      20000);
  done = true;
  ::kill(broker->pid(), SIGCONT);
  sender.join();
  EXPECT_TRUE(found) << log.Text();
  EXPECT_TRUE(WaitUntil([&] { return (*c)->IsConnectionOpen(); }, 20000));
  (*c)->Close();
}

// A peer that accepts TCP but never answers the TLS handshake: the connect time-out bounds it.
TEST(MqttTls, TheConnectTimeOutBoundsTheHandshake) {
  testsupport::FakeBroker silent(0, /*answer=*/false);
  mqtt::ClientOptions o;
  o.Tls = ClientTls();
  o.ConnectTimeout = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", silent.port(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::string(kPrefix) + "connect timed out");
}

// libmosquitto starts TLS once the SOCKS5 proxy has connected to the broker.
TEST(MqttTls, GoesThroughASocks5Proxy) {
  auto broker = Mosquitto::Start({.tls = BrokerTls()});
  ASSERT_TRUE(broker);
  testsupport::Socks5Proxy proxy;
  const std::string url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("all_proxy", url.c_str(), 1);
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", broker->tls_port(), "", "", ClientTls());
  ::unsetenv("all_proxy");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(proxy.Targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(broker->tls_port())});
  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
  Inbox inbox;
  ASSERT_TRUE(sub->Message("p", inbox.Handler()));
  ASSERT_TRUE((*c)->Send("p", "through the proxy"));
  EXPECT_TRUE(WaitUntil([&] { return inbox.Has("p", "through the proxy"); }, 10000));
  (*c)->Close();
  sub->Close();
}

}  // namespace
