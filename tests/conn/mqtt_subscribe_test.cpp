// The connection's subscriptions and its other pass-through operations (Message, Subscribe,
// SubscribeMultiple, Unsubscribe, AddRoute, OptionsReader) against a real mosquitto: what
// handlers are given, on which threads they run, and the failures.
#include "runtime/conn/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/brokers.h"
#include "tests/support/inbox.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:mosquitto_socks5_set\n";
}

namespace {

using testsupport::Inbox;
using testsupport::WaitUntil;

std::unique_ptr<mqtt::Mqtt> MustConnect(int port) {
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", port, "", "");
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

TEST(Mqtt, PassThroughPublishSubscribeUnsubscribe) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  Inbox a, b;  // before the client, whose handlers may run until it is destroyed
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SubscribeMultiple({{"a/+", 0}, {"b/#", 1}}, a.Handler()).Wait());
  c->AddRoute("b/special", b.Handler());
  ASSERT_TRUE(c->Publish("a/1", 0, false, "one").Wait());
  ASSERT_TRUE(c->Publish("b/special", 1, false, "two").Wait());  // waits for PUBACK
  ASSERT_TRUE(WaitUntil([&] { return a.Count() >= 2 && b.Count() >= 1; }, 10000));
  EXPECT_TRUE(a.Has("a/1", "one"));
  EXPECT_TRUE(b.Has("b/special", "two"));
  ASSERT_TRUE(c->Unsubscribe({"a/+"}).Wait());
  ASSERT_TRUE(c->Publish("a/2", 0, false, "gone").Wait());
  ASSERT_TRUE(c->Publish("b/x", 0, false, "marker").Wait());
  ASSERT_TRUE(WaitUntil([&] { return a.Has("b/x", "marker"); }, 10000));
  EXPECT_FALSE(a.Has("a/2", "gone"));
  c->Close();
}

// What OptionsReader shows: the settings given and the fixed ones.
TEST(Mqtt, OptionsReaderShowsTheClientSettings) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  mqtt::ClientOptions given;
  given.Username = "u";
  given.Password = "p";
  given.PingTimeout = std::chrono::seconds(3);
  given.MaxInflight = 70000;  // brought into range
  struct Case {
    const char* name;
    std::unique_ptr<mqtt::Mqtt> client;
    std::string username, password;
    std::chrono::seconds ping_timeout;
    int max_inflight;
  };
  std::vector<Case> cases;
  cases.push_back({"NewMqtt", MustConnect(broker->port()), "", "", std::chrono::seconds(10), 2000});
  auto with = mqtt::Mqtt::NewMqttWith("127.0.0.1", broker->port(), given);
  ASSERT_TRUE(with) << with.error();
  cases.push_back({"NewMqttWith", std::move(*with), "u", "p", std::chrono::seconds(3), 65535});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.client);
    const mqtt::ClientOptionsReader& o = c.client->OptionsReader();
    EXPECT_EQ(o.Server, "tcp://127.0.0.1:" + std::to_string(broker->port()));
    EXPECT_EQ(o.ClientID, "");
    EXPECT_EQ(o.ProtocolVersion, 4);
    EXPECT_TRUE(o.CleanSession);
    EXPECT_EQ(o.Username, c.username);
    EXPECT_EQ(o.Password, c.password);
    EXPECT_EQ(o.KeepAlive, std::chrono::seconds(60));
    EXPECT_EQ(o.PingTimeout, c.ping_timeout);
    EXPECT_EQ(o.ConnectTimeout, std::chrono::seconds(20));
    EXPECT_TRUE(o.AutoReconnect);
    EXPECT_EQ(o.MaxReconnectInterval, std::chrono::seconds(600));
    EXPECT_FALSE(o.WillEnabled);
    EXPECT_EQ(o.WriteTimeout, std::chrono::seconds(0));
    EXPECT_FALSE(o.Order);
    EXPECT_FALSE(o.ResumeSubs);
    EXPECT_EQ(o.MaxInflight, c.max_inflight);
    EXPECT_FALSE(o.Tls.enabled);
    c.client->Close();
  }
}

// What a handler is given for a message, by the QoS of the subscription and of the publish, and
// for a retained message that was waiting at the broker.
TEST(Mqtt, HandlersGetEachMessageWithItsTopicPayloadAndFlags) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  auto pub = MustConnect(broker->port());
  ASSERT_TRUE(pub);
  struct Case {
    const char* name;
    int sub_qos, pub_qos;
    bool retained;  // published retained before the subscription
    std::string payload;
    int qos;  // as received
    bool has_id;
  };
  const std::vector<Case> cases = {
      {"QoS 0", 0, 0, false, "{\"a\":1}", 0, false},
      {"QoS 1 to a QoS 0 subscription", 0, 1, false, std::string("\0\1\xff", 3), 0, false},
      {"QoS 1", 1, 1, false, std::string(100000, 'x'), 1, true},
      {"QoS 2 to a QoS 1 subscription", 1, 2, false, "", 1, true},
      {"retained", 0, 1, true, "kept", 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string topic = std::string("t/") + k.name;
    std::mutex mu;
    std::vector<mqtt::Message> got;
    mqtt::Mqtt* seen_client = nullptr;
    auto c = MustConnect(broker->port());  // after what its handlers use
    ASSERT_TRUE(c);
    auto handler = [&](mqtt::Mqtt& client, const mqtt::Message& m) {
      std::lock_guard lk(mu);
      seen_client = &client;
      got.push_back(m);
    };
    if (k.retained) {
      ASSERT_TRUE(pub->Publish(topic, k.pub_qos, true, k.payload).Wait());
    }
    ASSERT_TRUE(c->Subscribe(topic, k.sub_qos, handler).Wait());
    if (!k.retained) {
      ASSERT_TRUE(pub->Publish(topic, k.pub_qos, false, k.payload).Wait());
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          return !got.empty();
        },
        10000));
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(seen_client, c.get());
    EXPECT_EQ(got[0].Topic, topic);
    EXPECT_TRUE(got[0].Payload == k.payload) << got[0].Payload.size();
    EXPECT_EQ(got[0].Qos, k.qos);
    EXPECT_EQ(got[0].Retained, k.retained);
    EXPECT_FALSE(got[0].Duplicate);
    EXPECT_EQ(got[0].MessageID != 0, k.has_id) << got[0].MessageID;
    if (k.retained) {
      ASSERT_TRUE(pub->Publish(topic, 1, true, "").Wait());  // clears it
    }
    c->Close();
  }
}

// Handlers run on threads of their own, several at once: a handler that waits for a later
// message's handler to run is not in its way, and neither holds up the connection.
TEST(Mqtt, HandlersOfDifferentMessagesRunAtTheSameTime) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  std::atomic<bool> second_ran{false}, first_saw_second{false};
  Inbox third;
  auto c = MustConnect(broker->port());  // after what its handlers use
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Message("first", [&](mqtt::Mqtt&, const mqtt::Message&) {
    first_saw_second = WaitUntil([&] { return second_ran.load(); }, 20000);
  }));
  ASSERT_TRUE(c->Message("second", [&](mqtt::Mqtt& client, const mqtt::Message&) {
    // A handler may publish through the client it is given.
    (void)client.Send("third", "from a handler");
    second_ran = true;
  }));
  c->AddRoute("third", third.Handler());
  ASSERT_TRUE(c->Subscribe("third", 0, nullptr).Wait());  // the route's handler stays
  ASSERT_TRUE(c->Send("first", "1"));
  ASSERT_TRUE(c->Send("second", "2"));
  EXPECT_TRUE(WaitUntil([&] { return first_saw_second.load(); }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return third.Has("third", "from a handler"); }, 10000));
  c->Close();
}

// Subscriptions that cannot be made fail their token with the reason, and a later one works.
TEST(Mqtt, SubscriptionsThatCannotBeMadeFail) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker);
  Inbox in;
  auto c = MustConnect(broker->port());
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::function<mqtt::Token()> op;
  };
  const std::vector<Case> cases = {
      {"no filter", [&] { return c->SubscribeMultiple({}, nullptr); }},
      {"a wildcard in the middle", [&] { return c->Subscribe("a/#/b", 0, nullptr); }},
      {"a QoS beyond 2", [&] { return c->Subscribe("a", 3, nullptr); }},
      {"one bad filter among good ones",
       [&] {
         return c->SubscribeMultiple({{"ok/1", 0}, {"bad+", 0}}, nullptr);
       }},
      {"no filter to unsubscribe", [&] { return c->Unsubscribe({}); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = k.op();
    ASSERT_TRUE(t.WaitFor(std::chrono::seconds(10)));
    ASSERT_FALSE(t.Error());
    EXPECT_FALSE(t.Error().error().empty());
  }
  EXPECT_FALSE(c->Message("a/#/b", {}).has_value());
  ASSERT_TRUE(c->Message("fine", in.Handler()));
  ASSERT_TRUE(c->Send("fine", "x"));
  EXPECT_TRUE(WaitUntil([&] { return in.Has("fine", "x"); }, 10000));
  EXPECT_TRUE(c->IsConnectionOpen());
  c->Close();
}

}  // namespace
