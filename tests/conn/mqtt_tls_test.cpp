// The broker connection over TLS against a real mosquitto with a TLS listener, with a CA and
// certificates made by openssl for the test run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/mqtt_fill.h"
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

// Relays connections to `target` on loopback and counts the TLS records the client sends (by
// their 5-byte headers: type, version, length), so that a test sees how its bytes were cut up.
class TlsRecordCounter {
 public:
  explicit TlsRecordCounter(int target)
      : target_(target),
        server_([this](testsupport::LoopbackServer::Socket& s, int) { Serve(s.native_handle()); }) {
  }
  ~TlsRecordCounter() {
    SetReading(true);
    server_.Stop();
    ::close(wake_);
  }
  int port() const { return server_.port(); }
  std::size_t Records() const { return records_.load(); }
  // While paused the client's bytes are left unread (its socket fills), then relayed again.
  void SetReading(bool on) {
    reading_ = on;
    ::eventfd_write(wake_, 1);
  }
  // Bytes the client sent that wait unread at the relay.
  std::size_t Unread() const {
    int n = 0;
    const int c = client_.load();
    if (c < 0 || ::ioctl(c, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }

 private:
  // Stopping the server shuts `c` down, which ends the relay.
  void Serve(int c) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    client_ = c;
    std::string header;    // of the record being read
    std::size_t left = 0;  // of its body
    pollfd fds[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {wake_, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      fds[0].events = reading_ ? POLLIN : 0;
      if (::poll(fds, 3, -1) <= 0) break;
      if (fds[2].revents & POLLIN) {
        eventfd_t v;
        ::eventfd_read(wake_, &v);
      }
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (i == 0 && !reading_) continue;
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !testsupport::WriteFull(fds[1 - i].fd, buf, static_cast<std::size_t>(n)))
          done = true;
        for (ssize_t at = 0; i == 0 && at < n;) {
          if (left > 0) {
            const auto take = std::min<std::size_t>(left, static_cast<std::size_t>(n - at));
            left -= take;
            at += static_cast<ssize_t>(take);
            continue;
          }
          header += buf[at++];
          if (header.size() < 5) continue;
          ++records_;
          left = static_cast<std::size_t>(static_cast<unsigned char>(header[3]) << 8 |
                                          static_cast<unsigned char>(header[4]));
          header.clear();
        }
      }
      if (done) break;
    }
    client_ = -1;
    ::shutdown(c, SHUT_RDWR);
    ::close(up);
  }

  const int target_;
  std::atomic<std::size_t> records_{0};
  std::atomic<bool> reading_{true};
  std::atomic<int> client_{-1};
  int wake_ = ::eventfd(0, EFD_CLOEXEC);
  testsupport::LoopbackServer server_;  // last: its threads use the members above
};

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
  Inbox inbox, own;  // before the clients, whose handlers may run until they go
  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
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
  ASSERT_TRUE((*c)->Message("back/#", own.Handler()));
  ASSERT_TRUE(sub->Send("back/x", "y"));
  EXPECT_TRUE(WaitUntil([&] { return own.Has("back/x", "y"); }, 10000));
  (*c)->Close();
  sub->Close();
}

// Messages go through the TLS session as the bytes they were encoded into, many to a record: a
// batch that fits one record takes one (were each message taken apart and encoded again by the
// library, each would take a record of its own), a larger one as many as its size needs, and
// every message arrives.
TEST(MqttTls, EncodedMessagesGoOutManyToARecord) {
  auto broker = Mosquitto::Start({.tls = BrokerTls()});
  ASSERT_TRUE(broker);
  TlsRecordCounter relay(broker->tls_port());
  Inbox inbox;
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", relay.port(), "", "", ClientTls());
  ASSERT_TRUE(c) << c.error();
  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Message("rec/#", inbox.Handler()));
  struct Case {
    const char* name;
    std::size_t messages, payload;
    std::size_t most_records;  // one more than the bytes need, for a PINGREQ
  };
  std::size_t want = 0;
  for (const Case& k : {Case{"200 small messages in one record", 200, 40, 2},
                        Case{"500 messages of 1 KB over 31 records or so", 500, 1000, 35}}) {
    SCOPED_TRACE(k.name);
    std::string packets;
    for (std::size_t i = 0; i < k.messages; ++i)
      ASSERT_TRUE(
          mqtt::AppendPublish(packets, "rec/" + std::to_string(i), std::string(k.payload, 'r')));
    const std::size_t before = relay.Records();
    ASSERT_TRUE((*c)->SendEncoded(packets, k.messages));
    want += k.messages;
    ASSERT_TRUE(WaitUntil([&] { return inbox.Count() >= want; }, 20000)) << inbox.Count();
    const std::size_t records = relay.Records() - before;
    EXPECT_GE(records, packets.size() / 16384);
    EXPECT_LE(records, k.most_records);
  }
  EXPECT_EQ(inbox.Count(), want);
  (*c)->Close();
  sub->Close();
}

// Our packets and the library's share the TLS session. With the client's socket full (the relay
// reads nothing) while QoS 0 batches, QoS 1 publishes and a subscription are all going out, an
// SSL_write of ours waits to be repeated and the library's packets wait behind it; once the
// bytes flow again the session must be intact: a record cut or interleaved would make the broker
// end the connection, so the broker acknowledging the QoS 1 messages, the subscription and a
// QoS 1 message sent after everything, on the one connection, shows it read every byte. The QoS 0
// messages the subscriber gets are whole and in order (not all of them: the broker drops QoS 0
// messages for a subscriber that falls more than 1,000 behind, as it may in the burst).
TEST(MqttTls, OurPacketsAndTheLibrarysShareTheSessionWhenTheSocketIsFull) {
  auto broker = Mosquitto::Start({.log_all = false, .tls = BrokerTls()});
  ASSERT_TRUE(broker);
  TlsRecordCounter relay(broker->tls_port());
  std::atomic<int> losses{0};
  Inbox q0;
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", relay.port(), "", "", ClientTls());
  ASSERT_TRUE(c) << c.error();
  (*c)->Observe({.connection = [&](bool open) { losses += open ? 0 : 1; }, .dropped = nullptr});
  auto sub = testsupport::MqttSubscriber::Connect(broker->port());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Message(testsupport::kQos0FillTopic, q0.Handler()));
  relay.SetReading(false);

  // 16 MB of QoS 0 messages in batches: more than the socket buffers on both sides hold.
  constexpr int kBatches = 8;
  constexpr int kPerBatch = 2000;
  std::atomic<int> batches_sent{0};
  std::thread qos0([&] { testsupport::SendQos0Fill(**c, kBatches, kPerBatch, batches_sent); });
  ASSERT_TRUE(WaitUntil([&] { return relay.Unread() >= (32u << 10); }, 20000));
  std::vector<mqtt::Token> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back((*c)->Publish("q1", 1, false, std::to_string(i)));
  tokens.push_back((*c)->Subscribe("back", 0, nullptr));

  relay.SetReading(true);
  qos0.join();
  EXPECT_EQ(batches_sent.load(), kBatches);
  for (auto& t : tokens) {
    ASSERT_TRUE(t.WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(t.Error()) << t.Error().error();
  }
  ASSERT_TRUE((*c)->Publish("end", 1, false, "last").Wait());  // its PUBACK
  EXPECT_TRUE((*c)->IsConnectionOpen());
  EXPECT_EQ(losses.load(), 0);
  const auto got = q0.Messages();
  EXPECT_GT(got.size(), 0u);
  int last = -1;
  for (const auto& m : got) {
    const int seq = std::stoi(m.Payload);
    ASSERT_GT(seq, last) << "out of order";
    ASSERT_EQ(m.Payload, testsupport::Qos0FillPayload(seq));
    last = seq;
  }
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
