// The broker connection against a real mosquitto (and small fakes where the wire matters): its
// life, publishing and the watch. Over 600 lines because each case needs a peer of its own kind
// and they share this file's helpers; subscriptions and the other pass-through operations are
// in mqtt_subscribe_test.cpp, TLS in mqtt_tls_test.cpp.
#include "runtime/conn/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/logger/logger.h"
#include "tests/conn/tcp_helpers.h"
#include "tests/support/brokers.h"
#include "tests/support/inbox.h"
#include "tests/support/log_capture.h"
#include "tests/support/mqtt_fill.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/mqtt_wire.h"

// libmosquitto 2.0.11 never frees the proxy host name that mosquitto_socks5_set copies (a few
// bytes per client, once per process in the driver).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:mosquitto_socks5_set\n";
}

namespace {

using testsupport::Inbox;
using testsupport::WaitUntil;

constexpr std::string_view kPrefix = "消息队列连接错误,";

using CaptureDefaultLog = testsupport::DefaultLogCapture;

std::unique_ptr<mqtt::Mqtt> MustConnect(int port, std::string user = {}, std::string pass = {}) {
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", port, std::move(user), std::move(pass));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

// The other end: a subscriber of the same broker (tests/support), which sees what arrived.
std::unique_ptr<testsupport::MqttSubscriber> MustSubscribe(int port) {
  auto s = testsupport::MqttSubscriber::Connect(port);
  EXPECT_TRUE(s) << "subscriber could not connect";
  return s;
}

TEST(Mqtt, RefusedFirstConnectionIsAnErrorWithTheFixedPrefix) {
  const int port = testsupport::FreePort();  // nothing listens there
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", port, "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with(kPrefix)) << c.error();
  EXPECT_GT(c.error().size(), kPrefix.size()) << "the client's reason follows the prefix";
}

TEST(Mqtt, UnreachableAtStartCanBeToldToKeepTrying) {
  CaptureDefaultLog log;
  const int port = testsupport::FreePort();  // nothing listens there yet
  mqtt::ClientOptions o;
  o.StartUnreachable = true;
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", port, o);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE((*c)->IsConnected()) << "reconnecting counts as connected";
  EXPECT_FALSE((*c)->IsConnectionOpen());
  EXPECT_NE(log.Text().find(std::string(kPrefix)), std::string::npos) << log.Text();
  EXPECT_TRUE((*c)->Send("data/u1", "dropped")) << "dropped while reconnecting, no error";
  EXPECT_FALSE((*c)->Publish("data/u1", 1, false, "x").Wait()) << "QoS 1 refused until up";

  auto broker = testsupport::Mosquitto::Start({.port = port});
  ASSERT_TRUE(broker);
  ASSERT_TRUE(WaitUntil([&] { return (*c)->IsConnectionOpen(); }, 15000));
  EXPECT_TRUE((*c)->Publish("data/u1", 1, false, "after").Wait());
  (*c)->Close();
}

TEST(Mqtt, CredentialsAreCheckedByTheBroker) {
  auto broker = testsupport::Mosquitto::Start({.user = "dev", .password = "s3cret"});
  ASSERT_TRUE(broker);
  for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{
           {"dev", "wrong"}, {"nobody", "s3cret"}, {"", ""}, {"dev", ""}}) {
    auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", broker->port(), user, pass);
    ASSERT_FALSE(c.has_value()) << user << "/" << pass;
    EXPECT_TRUE(c.error().starts_with(kPrefix)) << c.error();
  }
  auto ok = MustConnect(broker->port(), "dev", "s3cret");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->IsConnectionOpen());
  EXPECT_TRUE(ok->Send("data/x", "{}"));
  ok->Close();
}

// What CONNECT carries, read off the wire by a fake broker.
struct ConnectFields {
  std::string protocol;
  int level = 0;
  int flags = 0;
  int keepalive = 0;
  std::string client_id;
  std::string user, password;
};

ConnectFields Parse(const std::vector<unsigned char>& p) {
  ConnectFields f;
  std::size_t i = 0;
  auto str = [&] {
    std::size_t n = static_cast<std::size_t>(p.at(i) << 8 | p.at(i + 1));
    std::string s(p.begin() + static_cast<long>(i + 2), p.begin() + static_cast<long>(i + 2 + n));
    i += 2 + n;
    return s;
  };
  f.protocol = str();
  f.level = p.at(i++);
  f.flags = p.at(i++);
  f.keepalive = p.at(i) << 8 | p.at(i + 1);
  i += 2;
  f.client_id = str();
  if (f.flags & 0x80) f.user = str();
  if (f.flags & 0x40) f.password = str();
  EXPECT_EQ(i, p.size()) << "nothing after the last field";
  return f;
}

TEST(Mqtt, ConnectPacketCarriesTheFixedSettings) {
  struct Case {
    std::string user, pass;
    bool has_user, has_pass;
  };
  for (const auto& tc : std::vector<Case>{{"", "ignored", false, false},
                                          {"", "", false, false},
                                          {"u", "", true, false},
                                          {"u", "p", true, true}}) {
    SCOPED_TRACE(tc.user + "/" + tc.pass);
    testsupport::FakeBroker fake;
    auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", fake.port(), tc.user, tc.pass);
    ASSERT_TRUE(c.has_value()) << c.error();
    auto f = Parse(fake.Packet());
    EXPECT_EQ(f.protocol, "MQTT");
    EXPECT_EQ(f.level, 4);
    EXPECT_EQ(f.flags & 0x02, 0x02) << "clean session";
    EXPECT_EQ(f.flags & 0x04, 0) << "no will";
    EXPECT_EQ(f.keepalive, 60);
    EXPECT_EQ(f.client_id, "");
    EXPECT_EQ((f.flags & 0x80) != 0, tc.has_user);
    EXPECT_EQ((f.flags & 0x40) != 0, tc.has_pass);
    EXPECT_EQ(f.user, tc.has_user ? tc.user : "");
    EXPECT_EQ(f.password, tc.has_pass ? tc.pass : "");
    (*c)->Close();
  }
}

TEST(Mqtt, RefusedConnackIsAnError) {
  testsupport::FakeBroker fake(5);  // not authorised
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", fake.port(), "u", "p");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with(kPrefix)) << c.error();
}

TEST(Mqtt, MissingPingResponseCountsAsLostConnection) {
  CaptureDefaultLog log;
  testsupport::FakeBroker fake;  // answers CONNECT, then ignores everything (PINGREQ included)
  mqtt::ClientOptions o;
  o.KeepAlive = std::chrono::seconds(5);  // the smallest libmosquitto accepts
  o.PingTimeout = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", fake.port(), o);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(WaitUntil([&] { return !(*c)->IsConnectionOpen(); }, 15000));
  EXPECT_TRUE((*c)->IsConnected()) << "reconnecting";
  // The loss is logged just after the connection is marked closed.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Text().find("消息队列连接错误,pingresp not received") != std::string::npos;
      },
      5000))
      << log.Text();
  (*c)->Close();
}

TEST(Mqtt, ConnectTimeoutBoundsASilentBroker) {
  testsupport::FakeBroker fake(0, /*answer=*/false);  // accepts TCP, never sends CONNACK
  mqtt::ClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", fake.port(), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), std::string(kPrefix) + "connect timed out");
}

TEST(Mqtt, SendDeliversPayloadBytesUnchanged) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto sub = MustSubscribe(broker->port());
  auto pub = MustConnect(broker->port());
  ASSERT_TRUE(sub && pub);
  Inbox in;
  ASSERT_TRUE(sub->Message("data/#", in.Handler()));
  const std::string binary("\x00\x01\xff{\"a\":1}\n", 11);
  const std::vector<std::string> payloads = {"{\"uid\":\"u1\"}", "", binary,
                                             std::string(100000, 'x')};
  for (auto& p : payloads) ASSERT_TRUE(pub->Send("data/u1", p));
  ASSERT_TRUE(WaitUntil([&] { return in.Count() >= payloads.size(); }, 10000));
  std::multiset<std::string> got, want(payloads.begin(), payloads.end());
  for (auto& m : in.Messages()) {
    got.insert(m.Payload);
    EXPECT_EQ(m.Topic, "data/u1");
    EXPECT_EQ(m.Qos, 0);
    EXPECT_FALSE(m.Retained);
  }
  EXPECT_EQ(got, want);
}

TEST(Mqtt, TopicsAreNeverCutAndUnpublishableOnesFailNamingThem) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto sub = MustSubscribe(broker->port());
  auto pub = MustConnect(broker->port());
  ASSERT_TRUE(sub && pub);
  Inbox in;
  ASSERT_TRUE(sub->Message("#", in.Handler()));
  struct Case {
    std::string topic, shown;
  };
  const std::vector<Case> bad = {
      {std::string("data/ab\0cd", 10), "data/ab\\x00cd\" holds a NUL byte"},
      {"data/ab\xff", "data/ab\\xff\" is not valid UTF-8"},
      {"data/a+b", "data/a+b\" holds a wildcard"},
      {"data/a#", "data/a#\" holds a wildcard"},
  };
  for (const auto& c : bad) {
    auto r = pub->Send(c.topic, "lost");
    ASSERT_FALSE(r) << c.shown;
    EXPECT_NE(r.error().find(c.shown), std::string::npos) << r.error();
    auto t = pub->Publish(c.topic, 1, false, "lost").Wait();
    EXPECT_FALSE(t) << c.shown;
  }
  ASSERT_TRUE(pub->Send("data/ab", "kept"));
  ASSERT_TRUE(pub->Send("data/marker", "end"));
  ASSERT_TRUE(
      WaitUntil([&] { return in.Has("data/marker", "end") && in.Has("data/ab", "kept"); }, 10000));
  // Nothing of the refused sends reached any topic (a cut one would be "data/ab").
  EXPECT_EQ(in.Count(), 2u);
}

// Publish at QoS 0 (completed once written) and at QoS 1 (completed on the PUBACK): both arrive.
TEST(Mqtt, PublishAtQos0AndQos1Arrives) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto sub = MustSubscribe(broker->port());
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(sub && c);
  Inbox in;
  ASSERT_TRUE(sub->Message("a/#", in.Handler()));
  ASSERT_TRUE(c->Publish("a/1", 0, false, "one").Wait());
  ASSERT_TRUE(c->Publish("a/2", 1, false, "two").Wait());  // waits for PUBACK
  ASSERT_TRUE(WaitUntil([&] { return in.Has("a/1", "one") && in.Has("a/2", "two"); }, 10000));
  c->Close();
}

TEST(Mqtt, BrokerRestartLosesOutageSendsAndSubscriptions) {
  CaptureDefaultLog log;
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  Inbox before, seen, mark;  // before the clients, whose handlers may run until they go
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Message("old/#", before.Handler()));

  broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !c->IsConnectionOpen(); }, 10000));
  EXPECT_TRUE(c->IsConnected()) << "reconnecting counts as connected";
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(c->Send("data/u1", "lost")) << "dropped, no error";
  ASSERT_TRUE(
      WaitUntil([&] { return log.Text().find(std::string(kPrefix)) != std::string::npos; }, 5000));

  ASSERT_TRUE(broker->Restart());
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnectionOpen(); }, 15000));
  auto observer = MustConnect(broker->port());
  ASSERT_TRUE(observer);
  ASSERT_TRUE(observer->Message("data/#", seen.Handler()));
  ASSERT_TRUE(c->Message("marker", mark.Handler()));
  ASSERT_TRUE(c->Send("data/u1", "after"));
  ASSERT_TRUE(WaitUntil([&] { return seen.Has("data/u1", "after"); }, 10000));
  EXPECT_FALSE(seen.Has("data/u1", "lost"));
  // The old subscription is gone: a message on it followed by one on a fresh subscription
  // reaches only the fresh one.
  ASSERT_TRUE(observer->Send("old/1", "x"));
  ASSERT_TRUE(observer->Send("marker", "m"));
  ASSERT_TRUE(WaitUntil([&] { return mark.Count() == 1; }, 10000));
  EXPECT_EQ(before.Count(), 0u);
  c->Close();
  observer->Close();
}

TEST(Mqtt, CloseSendsDisconnectAndLaterSendsFail) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(c);
  c->Close();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_FALSE(c->IsConnectionOpen());
  auto r = c->Send("data/u1", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(c->Message("t", {}).has_value());
  EXPECT_FALSE(c->Subscribe("t", 1, nullptr).Wait().has_value());
  EXPECT_FALSE(c->Unsubscribe({"t"}).Wait().has_value());
  ASSERT_TRUE(WaitUntil(
      [&] { return broker->Log().find("Received DISCONNECT") != std::string::npos; }, 5000));
}

TEST(Mqtt, CloseWhileReconnectingEndsAtOnce) {
  CaptureDefaultLog log;
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  Inbox in;
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(c);
  broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !c->IsConnectionOpen(); }, 10000));
  c->Close();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_FALSE(c->Send("t", "x").has_value());
  // Reopening through the pass-through works once the broker is back.
  EXPECT_FALSE(c->Connect().Wait()) << "the broker is still down";
  ASSERT_TRUE(broker->Restart());
  EXPECT_TRUE(c->Connect().Wait());
  EXPECT_TRUE(c->IsConnectionOpen());
  EXPECT_TRUE(c->Connect().Wait()) << "already connected";
  ASSERT_TRUE(c->Message("again", in.Handler()));
  ASSERT_TRUE(c->Send("again", "x"));
  EXPECT_TRUE(WaitUntil([&] { return in.Has("again", "x"); }, 10000));
  c->Disconnect(100);
  EXPECT_FALSE(c->IsConnected());
}

TEST(Mqtt, ConcurrentSendsAllArrive) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto sub = MustSubscribe(broker->port());
  auto pub = MustConnect(broker->port());
  ASSERT_TRUE(sub && pub);
  std::atomic<int> got{0};
  ASSERT_TRUE(sub->Message("data/#", [&](const testsupport::MqttMessage&) { ++got; }));
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!pub->Send("data/u" + std::to_string(t), std::string(200, 'a' + t))) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WaitUntil([&] { return got == kThreads * kEach; }, 20000)) << got;
  pub->Close();
  sub->Close();
}

// The packet Send writes, as a broker reads it: fixed header, remaining length (1 to 4 bytes),
// topic, payload.
TEST(Mqtt, AppendPublishEncodesQos0PublishPackets) {
  struct Case {
    std::size_t topic_len, payload_len, length_bytes;
  };
  // Remaining length = 2 + topic + payload, around the boundaries of its varint.
  const std::vector<Case> cases = {{1, 0, 1},        {6, 119, 1},   {6, 120, 2},
                                   {6, 16375, 2},    {6, 16376, 3}, {100, 2097049, 3},
                                   {100, 2097050, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_len);
    const std::string topic(c.topic_len, 't');
    std::string payload(c.payload_len, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string out = "kept";
    ASSERT_TRUE(mqtt::AppendPublish(out, topic, payload));
    ASSERT_EQ(out.substr(0, 4), "kept");
    const auto* p = reinterpret_cast<const unsigned char*>(out.data()) + 4;
    EXPECT_EQ(p[0], 0x30) << "PUBLISH, QoS 0, not retained, not duplicate";
    std::size_t len = 0, i = 1;
    for (int shift = 0;; shift += 7) {
      len |= static_cast<std::size_t>(p[i] & 0x7F) << shift;
      if (!(p[i++] & 0x80)) break;
    }
    EXPECT_EQ(i - 1, c.length_bytes);
    EXPECT_EQ(len, 2 + c.topic_len + c.payload_len);
    EXPECT_EQ(out.size(), 4 + i + len);
    EXPECT_EQ((std::size_t{p[i]} << 8) | p[i + 1], c.topic_len);
    EXPECT_EQ(out.substr(4 + i + 2, c.topic_len), topic);
    EXPECT_TRUE(out.substr(4 + i + 2 + c.topic_len) == payload);
  }
  // A topic Send refuses appends nothing.
  std::string out = "kept";
  EXPECT_FALSE(mqtt::AppendPublish(out, "data/a+b", "x"));
  EXPECT_FALSE(mqtt::AppendPublish(out, "", "x"));
  EXPECT_EQ(out, "kept");
}

// Many packets in one SendEncoded arrive whole and unchanged, and mix with Send, a QoS 1 Publish
// and a subscription (the library's packets) made in between (a packet cut or interleaved would
// end the connection or garble every later message).
TEST(Mqtt, SendEncodedDeliversManyPacketsWhole) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto sub = MustSubscribe(broker->port());
  auto pub = MustConnect(broker->port());
  ASSERT_TRUE(sub && pub);
  Inbox in;
  ASSERT_TRUE(sub->Message("data/#", in.Handler()));
  std::vector<std::pair<std::string, std::string>> want;
  std::string packets;
  for (int i = 0; i < 3000; ++i) {
    auto topic = "data/u" + std::to_string(i % 3);
    auto payload = std::to_string(i) + std::string(static_cast<std::size_t>(i % 700), 'p');
    ASSERT_TRUE(mqtt::AppendPublish(packets, topic, payload));
    want.emplace_back(topic, payload);
    if (i == 1000) {
      ASSERT_TRUE(pub->SendEncoded(packets));
      packets.clear();
      ASSERT_TRUE(pub->Send("data/u0", "single"));
      want.emplace_back("data/u0", "single");
      ASSERT_TRUE(pub->Publish("data/u1", 1, false, "acked").Wait());
      want.emplace_back("data/u1", "acked");
      ASSERT_TRUE(pub->Subscribe("other/#", 0, nullptr).Wait());
    }
  }
  ASSERT_TRUE(pub->SendEncoded(packets));
  ASSERT_TRUE(WaitUntil([&] { return in.Count() >= want.size(); }, 20000)) << in.Count();
  // Handlers run on several threads, so arrival order is not what the inbox shows.
  using Received = std::multiset<std::pair<std::string, std::string>>;
  Received got;
  for (const auto& m : in.Messages()) got.emplace(m.Topic, m.Payload);
  EXPECT_TRUE(got == Received(want.begin(), want.end()));
  EXPECT_TRUE(pub->IsConnectionOpen());
}

// A broker that accepts the connection and then reads nothing: the socket fills, Send waits for
// room, and after keep-alive + ping time-out without progress the connection counts as lost;
// the waiting Send returns (its message dropped) and reconnection begins.
TEST(Mqtt, BrokerThatStopsReadingCountsAsLostConnection) {
  CaptureDefaultLog log;
  testsupport::FakeBroker fake(0, /*answer=*/true, /*reads=*/false);
  mqtt::ClientOptions o;
  o.KeepAlive = std::chrono::seconds(5);
  o.PingTimeout = std::chrono::seconds(1);
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", fake.port(), o);
  ASSERT_TRUE(c.has_value()) << c.error();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string big(1 << 20, 'x');
    while ((*c)->IsConnectionOpen()) (void)(*c)->Send("data/u", big);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 30000));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.Text().find("消息队列连接错误,broker stopped reading") != std::string::npos;
      },
      5000))
      << log.Text();
  sender.join();
  EXPECT_TRUE((*c)->IsConnected()) << "reconnecting";
  (*c)->Close();
}

TEST(Mqtt, SendsThroughSocks5ProxyFromEnvironment) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  testsupport::Socks5Proxy proxy;
  const std::string url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("all_proxy", url.c_str(), 1);
  ::setenv("no_proxy", "example.com", 1);
  auto via = MustConnect(broker->port());
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  auto direct = MustConnect(broker->port());
  ::unsetenv("all_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(via && direct);
  EXPECT_EQ(proxy.Targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(broker->port())});
  auto sub = MustSubscribe(broker->port());
  ASSERT_TRUE(sub);
  Inbox in;
  ASSERT_TRUE(sub->Message("data/#", in.Handler()));
  ASSERT_TRUE(via->Send("data/p", "through the proxy"));
  ASSERT_TRUE(direct->Send("data/d", "direct"));
  EXPECT_TRUE(WaitUntil(
      [&] { return in.Has("data/p", "through the proxy") && in.Has("data/d", "direct"); }, 10000));
  via->Close();
  direct->Close();
}

}  // namespace

// Our batched QoS 0 writes and the library's own packets share one socket. A broker that stops
// reading until the client's socket buffer is full, while QoS 0 batches, QoS 1 publishes, a
// subscription and the PUBACK of a message the broker sends are all going out: once it reads
// again, the stream must parse as whole client packets, with every QoS 0 message whole and in
// order.
TEST(Mqtt, OurPacketsAndTheLibrarysNeverInterleaveWhenTheSocketIsFull) {
  using testsupport::mqttwire::ScriptedBroker;
  ScriptedBroker peer({.reading = false});
  mqtt::ClientOptions o;
  o.KeepAlive = std::chrono::seconds(5);  // pings go out during the test too
  std::atomic<int> received{0};
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), o);
  ASSERT_TRUE(c.has_value()) << c.error();
  (*c)->AddRoute("in/#", [&](mqtt::Mqtt&, const mqtt::Message&) { ++received; });

  // 32 MB of QoS 0 messages in batches: more than the socket buffers on both sides hold.
  constexpr int kBatches = 16;
  constexpr int kPerBatch = 2000;
  std::atomic<int> batches_sent{0};
  std::thread qos0([&] { testsupport::SendQos0Fill(**c, kBatches, kPerBatch, batches_sent); });
  // The client's writes are now stuck part-way through a batch.
  ASSERT_TRUE(WaitUntil([&] { return peer.Unread() >= (32u << 10); }, 20000));

  // The library's packets, meanwhile: QoS 1 publishes, a subscription, and the PUBACK of a
  // QoS 1 message from the broker.
  std::vector<mqtt::Token> tokens;
  std::mutex tokens_mu;
  std::thread lib([&] {
    for (int i = 0; i < 3; ++i) {
      auto t = (*c)->Publish("q1", 1, false, fmt::format("one {}", i));
      std::lock_guard lk(tokens_mu);
      tokens.push_back(t);
    }
    auto t = (*c)->Subscribe("sub/x", 0, nullptr);
    std::lock_guard lk(tokens_mu);
    tokens.push_back(t);
  });
  ASSERT_TRUE(peer.Inject(testsupport::mqttwire::EncodePublish("in/1", "hello", 1, 7)));
  // Read by the client (its PUBACK made) while the broker still reads nothing; an old client
  // that reads nothing while its writes wait is let go after the deadline.
  (void)WaitUntil([&] { return received.load() > 0; }, 5000);

  peer.SetReading(true);
  qos0.join();
  lib.join();
  EXPECT_EQ(batches_sent.load(), kBatches);
  for (auto& t : tokens) {
    ASSERT_TRUE(t.WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(t.Error()) << t.Error().error();
  }
  EXPECT_EQ(received.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return peer.PacketCount() >= 1 + kBatches * kPerBatch + 5; }, 30000))
      << peer.PacketCount() << " " << peer.Corrupt();
  (*c)->Close();
  ASSERT_EQ(peer.Corrupt(), "");
  int seq = 0, q1 = 0, subscribes = 0, pubacks = 0;
  for (const auto& p : peer.Packets()) {
    if (auto pub = testsupport::mqttwire::AsPublish(p);
        pub && pub->topic == testsupport::kQos0FillTopic) {
      ASSERT_EQ(pub->payload, testsupport::Qos0FillPayload(seq)) << "message " << seq;
      ++seq;
    } else if (pub && pub->topic == "q1") {
      ++q1;
    } else if (p.type == 8) {
      ++subscribes;
    } else if (p.type == 4) {
      EXPECT_EQ(p.body, std::string("\0\7", 2));
      ++pubacks;
    }
  }
  EXPECT_EQ(seq, kBatches * kPerBatch);
  EXPECT_EQ(q1, 3);
  EXPECT_EQ(subscribes, 1);
  EXPECT_EQ(pubacks, 1);
  EXPECT_EQ(peer.Connections(), 1);
}

// A broker that holds its PUBACKs back: exactly MaxInflight QoS 1 messages go out (more than
// libmosquitto's own default of 20, so the window is the library's too), a publish beyond them
// waits and then fails with an error instead of queueing, and acknowledgements make room again.
TEST(Mqtt, Qos1PublishingNeverQueuesBehindTheInFlightWindow) {
  using testsupport::mqttwire::ScriptedBroker;
  ScriptedBroker peer({.acks = false});
  mqtt::ClientOptions o;
  o.KeepAlive = std::chrono::seconds(5);  // a publish waits at most keep-alive + ping time-out
  o.PingTimeout = std::chrono::seconds(1);
  o.MaxInflight = 30;
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), o);
  ASSERT_TRUE(c.has_value()) << c.error();
  std::vector<mqtt::Token> tokens;
  for (int i = 0; i < 30; ++i)
    tokens.push_back((*c)->Publish("q1", 1, false, fmt::format("{}", i)));
  EXPECT_EQ((*c)->InFlight(), 30u);
  ASSERT_TRUE(WaitUntil([&] { return peer.Held() == 30; }, 10000)) << peer.Held();

  auto beyond = (*c)->Publish("q1", 1, false, "beyond");
  ASSERT_TRUE(beyond.WaitFor(std::chrono::milliseconds(0))) << "queued behind the window";
  ASSERT_FALSE(beyond.Error());
  EXPECT_EQ(beyond.Error().error(),
            "mqtt: in-flight window full (30 messages await their acknowledgement), not published");
  EXPECT_TRUE((*c)->IsConnectionOpen());
  EXPECT_EQ((*c)->InFlight(), 30u);
  // ... and for a caller with a buffer of its own, the same error at once.
  auto now = (*c)->PublishNow("q1", 1, false, "now");
  ASSERT_TRUE(now.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(now.Error().error(), beyond.Error().error());

  // A publisher waiting for room goes on once acknowledgements come.
  mqtt::Token waiting;
  std::thread publisher([&] { waiting = (*c)->Publish("q1", 1, false, "after"); });
  peer.ReleaseAcks();
  publisher.join();
  ASSERT_TRUE(waiting.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(waiting.Error()) << waiting.Error().error();
  for (auto& t : tokens) {
    ASSERT_TRUE(t.WaitFor(std::chrono::seconds(20)));
    EXPECT_TRUE(t.Error()) << t.Error().error();
  }
  EXPECT_TRUE(WaitUntil([&] { return (*c)->InFlight() == 0; }, 10000));
  (*c)->Close();
  std::vector<std::string> published;
  for (const auto& p : peer.Packets())
    if (auto pub = testsupport::mqttwire::AsPublish(p)) published.push_back(pub->payload);
  ASSERT_EQ(published.size(), 31u);
  EXPECT_EQ(published.back(), "after");
  EXPECT_EQ(peer.Corrupt(), "");
}

// The batch PublishNow (store-and-forward's way out), against a broker that holds its PUBACKs
// back, by how much room the window has: every message taken gets a token that completes on its
// PUBACK, in order on the wire; the first one beyond the window is refused at once with the
// window's error and ends the batch (nothing after it is published); the count returned is the
// tokens appended.
TEST(Mqtt, BatchPublishNowTakesWhatTheWindowHoldsAndStopsAtTheFirstRefusal) {
  using testsupport::mqttwire::ScriptedBroker;
  struct Case {
    int window;
    int batch;
    std::size_t taken;  // messages published
  };
  for (const Case& k : {Case{10, 6, 6}, Case{3, 6, 3}, Case{4, 4, 4}}) {
    SCOPED_TRACE(fmt::format("window {} batch {}", k.window, k.batch));
    ScriptedBroker peer({.acks = false});
    mqtt::ClientOptions o;
    o.MaxInflight = k.window;
    auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), o);
    ASSERT_TRUE(c.has_value()) << c.error();
    std::vector<std::string> payloads;
    for (int i = 0; i < k.batch; ++i) payloads.push_back(fmt::format("m{}", i));
    std::vector<mqtt::Mqtt::Outgoing> msgs;
    for (const auto& p : payloads) msgs.push_back({"q1", p});
    std::vector<mqtt::Token> tokens{mqtt::Token::Done({})};  // appended to, not replaced
    const std::size_t n = (*c)->PublishNow(msgs, 1, tokens);
    const std::size_t refused = k.taken < msgs.size() ? 1 : 0;
    ASSERT_EQ(n, k.taken + refused);
    ASSERT_EQ(tokens.size(), 1 + n);
    if (refused) {
      ASSERT_TRUE(tokens.back().WaitFor(std::chrono::milliseconds(0)))
          << "queued behind the window";
      ASSERT_FALSE(tokens.back().Error());
      EXPECT_EQ(tokens.back().Error().error(),
                fmt::format("mqtt: in-flight window full ({} messages await their "
                            "acknowledgement), not published",
                            k.window));
    }
    EXPECT_EQ((*c)->InFlight(), k.taken);
    ASSERT_TRUE(WaitUntil([&] { return peer.Held() == k.taken; }, 10000)) << peer.Held();
    for (std::size_t i = 1; i <= k.taken; ++i)
      EXPECT_FALSE(tokens[i].WaitFor(std::chrono::milliseconds(0))) << "done before its PUBACK";
    peer.ReleaseAcks();
    for (std::size_t i = 1; i <= k.taken; ++i) {
      ASSERT_TRUE(tokens[i].WaitFor(std::chrono::seconds(20)));
      EXPECT_TRUE(tokens[i].Error()) << tokens[i].Error().error();
    }
    (*c)->Close();
    std::vector<std::string> published;
    for (const auto& p : peer.Packets())
      if (auto pub = testsupport::mqttwire::AsPublish(p)) published.push_back(pub->payload);
    EXPECT_EQ(published, std::vector<std::string>(payloads.begin(), payloads.begin() + k.taken));
    EXPECT_EQ(peer.Corrupt(), "");

    // Closed: the batch is refused with its first message.
    std::vector<mqtt::Token> after;
    EXPECT_EQ((*c)->PublishNow(msgs, 1, after), 1u);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_TRUE(after[0].WaitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(after[0].Error());
  }
}

// SendEncodedOrDrop never waits for room: with a broker that reads nothing, batch after batch
// returns, the first written as far as the socket takes it and the later ones dropped and
// counted; once the broker reads again, what was kept arrives whole and later batches go out.
TEST(Mqtt, SendOrDropNeverWaitsForABrokerThatStopsReading) {
  using testsupport::mqttwire::ScriptedBroker;
  ScriptedBroker peer({.reading = false});
  auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), {});
  ASSERT_TRUE(c.has_value()) << c.error();
  std::atomic<std::size_t> dropped{0};
  (*c)->Observe({.connection = nullptr, .dropped = [&](std::size_t n) { dropped += n; }});
  std::string packets;
  for (int i = 0; i < 4000; ++i)
    ASSERT_TRUE(mqtt::AppendPublish(packets, "logs", std::string(1000, 'x')));
  std::atomic<int> calls{0};
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE((*c)->SendEncodedOrDrop(packets, 4000));
      ++calls;
    }
  });
  // 50 batches of 4 MB cannot fit in any socket buffer: only calls that never wait get through.
  EXPECT_TRUE(WaitUntil([&] { return calls == 50; }, 30000)) << calls << " calls returned";
  sender.join();
  EXPECT_GE(dropped.load(), 49u * 4000u);
  EXPECT_TRUE((*c)->IsConnectionOpen());
  auto publishes = [&] {
    std::size_t n = 0;
    for (const auto& p : peer.Packets()) n += testsupport::mqttwire::AsPublish(p).has_value();
    return n;
  };
  peer.SetReading(true);
  EXPECT_TRUE(WaitUntil([&] { return publishes() == 4000; }, 30000)) << publishes();
  EXPECT_TRUE((*c)->SendEncodedOrDrop(packets, 4000));
  EXPECT_TRUE(WaitUntil([&] { return publishes() == 8000; }, 30000)) << publishes();
  (*c)->Close();
  EXPECT_EQ(peer.Corrupt(), "");
}

// At Close, QoS 1 messages the broker has not acknowledged fail (never counted as sent) and are
// reported with QoS 0 messages not written in full, for the application's warning.
TEST(Mqtt, CloseReportsMessagesThatMayBeLost) {
  using testsupport::mqttwire::ScriptedBroker;
  {
    ScriptedBroker peer({.acks = false});
    auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), {});
    ASSERT_TRUE(c.has_value()) << c.error();
    std::vector<mqtt::Token> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back((*c)->Publish("q1", 1, false, "x"));
    ASSERT_TRUE(WaitUntil([&] { return peer.Held() == 5; }, 10000));
    (*c)->Close();
    for (auto& t : tokens) {
      ASSERT_TRUE(t.WaitFor(std::chrono::milliseconds(0)));
      EXPECT_FALSE(t.Error());
    }
    EXPECT_EQ((*c)->LeftAtClose().unacknowledged, 5u);
    EXPECT_EQ((*c)->LeftAtClose().unwritten, 0u);
  }
  {
    ScriptedBroker peer({.reading = false});
    auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), {});
    ASSERT_TRUE(c.has_value()) << c.error();
    std::string packets;
    for (int i = 0; i < 16000; ++i)
      ASSERT_TRUE(mqtt::AppendPublish(packets, "q0", std::string(1000, 'x')));
    std::thread sender([&] { EXPECT_TRUE((*c)->SendEncoded(packets, 16000)); });
    ASSERT_TRUE(WaitUntil([&] { return peer.Unread() >= (32u << 10); }, 20000));
    (*c)->Close();
    sender.join();
    EXPECT_EQ((*c)->LeftAtClose().unacknowledged, 0u);
    EXPECT_GT((*c)->LeftAtClose().unwritten, 0u);
    EXPECT_LT((*c)->LeftAtClose().unwritten, 16000u);
  }
}

// The ping watch runs whatever the senders do. A link that keeps taking bytes but whose broker
// answers nothing after the CONNACK (a proxy whose broker is gone) must be found by the missing
// PINGRESP while publishing goes on: through a slow reader, with one huge batch whose bytes wait
// for room the whole time; through a fast reader, with small Sends that never stop.
TEST(Mqtt, TheMissingPingResponseIsFoundWhileSendsGoOn) {
  using testsupport::mqttwire::ScriptedBroker;
  struct Case {
    const char* name;
    std::size_t read_chunk;  // per 10 ms
    std::size_t batch;       // messages per SendEncoded
  };
  for (const Case& k : {Case{"slow reader, one batch waiting for room", 16 << 10, 48000},
                        Case{"fast reader, Sends without a pause", 65536, 1}}) {
    SCOPED_TRACE(k.name);
    CaptureDefaultLog log;
    ScriptedBroker peer({.answers = false, .read_chunk = k.read_chunk});
    mqtt::ClientOptions o;
    o.KeepAlive = std::chrono::seconds(5);
    o.PingTimeout = std::chrono::seconds(1);
    auto c = mqtt::Mqtt::NewMqttWith("127.0.0.1", peer.port(), o);
    ASSERT_TRUE(c.has_value()) << c.error();
    std::string packets;
    for (std::size_t i = 0; i < k.batch; ++i)
      ASSERT_TRUE(mqtt::AppendPublish(packets, "q0", std::string(1000, 'x')));
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done && (*c)->IsConnectionOpen()) (void)(*c)->SendEncoded(packets, k.batch);
    });
    const bool found = WaitUntil(
        [&] {
          return log.Text().find("消息队列连接错误,pingresp not received") != std::string::npos;
        },
        30000);
    done = true;
    (*c)->Close();
    sender.join();
    EXPECT_TRUE(found) << log.Text();
  }
}
