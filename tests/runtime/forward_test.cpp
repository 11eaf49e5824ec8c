// The store-and-forward routing rules with a scripted connection: which records go to the
// buffer, the order a device's records reach the broker in, what a lost link does to records in
// flight, the bound and its warning. The real broker's side is covered by the e2e tests.
#include "runtime/driver/app/forward.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "support/wait.h"

namespace driver::app {
namespace {

using runtime_test::CapturedLogger;
using testsupport::WaitFor;
using namespace std::chrono_literals;

// A connection the test drives: every publish is recorded with its token; the test acknowledges
// or fails the tokens (or lets them be acknowledged at once).
class ScriptedLink {
 public:
  struct Pub {
    std::string topic, payload;
    mqtt::Token token;
  };
  Forwarder::Transport Mqtt() {
    Forwarder::Transport t;
    t.publish = [this](std::string_view topic, std::string_view payload) {
      std::lock_guard lk(mu_);
      mqtt::Token tok;
      if (refuse_) tok.Complete(std::unexpected(std::string("not connected")));
      if (auto_ack_ && !refuse_) tok.Complete({});
      pubs_.push_back({std::string(topic), std::string(payload), tok});
      return tok;
    };
    return t;
  }
  Forwarder::Transport Amqp() {
    Forwarder::Transport t;
    t.amqp = [this](std::span<const rabbit::Publication> batch) {
      std::lock_guard lk(mu_);
      std::vector<Status> out;
      for (const auto& p : batch) {
        if (refuse_) {
          out.push_back(std::unexpected(std::string("打开Channel错误,down")));
          continue;
        }
        pubs_.push_back({std::string(p.routing_key), std::string(p.body), mqtt::Token::Done({})});
        out.push_back({});
      }
      return out;
    };
    return t;
  }
  void AutoAck(bool on) {
    std::lock_guard lk(mu_);
    auto_ack_ = on;
  }
  void Refuse(bool on) {
    std::lock_guard lk(mu_);
    refuse_ = on;
  }
  // Acknowledges every publication not completed yet.
  void AckAll() {
    std::lock_guard lk(mu_);
    for (auto& p : pubs_) p.token.Complete({});
  }
  // Fails every publication not completed yet, as the connection does after a loss.
  void FailAll() {
    std::lock_guard lk(mu_);
    for (auto& p : pubs_) p.token.Complete(std::unexpected(std::string("connection lost")));
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& p : pubs_) out.push_back(p.payload);
    return out;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return pubs_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Pub> pubs_;
  bool auto_ack_ = true;
  bool refuse_ = false;
};

std::unique_ptr<buffer::RecordBuffer> Memory(std::uint64_t bytes = 1 << 20) {
  buffer::Limits l;
  l.memory_bytes = bytes;
  auto b = buffer::RecordBuffer::Open(l);
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

struct Rig {
  explicit Rig(bool amqp = false, std::uint64_t bytes = 1 << 20, Forwarder::Options o = {})
      : metrics(std::make_shared<metrics::Metrics>()) {
    o.retry = 20ms;
    f = std::make_unique<Forwarder>(Memory(bytes), amqp ? link.Amqp() : link.Mqtt(), cap.shared(),
                                    metrics.get(), o);
  }
  // One record of `dev` with body "<dev>:<n>".
  Status Send(const std::string& dev, int n) {
    const std::string topic = "data/" + dev, body = dev + ":" + std::to_string(n);
    Status st;
    const Sink::MqttMessage m{topic, body, dev};
    f->Mqtt({&m, 1}, {&st, 1});
    return st;
  }
  Status SendAmqp(const std::string& dev, int n) {
    const std::string key = "data." + dev, body = dev + ":" + std::to_string(n);
    Status st;
    const Sink::AmqpMessage m{"data", key, body, dev};
    f->Amqp({&m, 1}, {&st, 1});
    return st;
  }
  CapturedLogger cap;
  ScriptedLink link;
  std::shared_ptr<metrics::Metrics> metrics;
  std::unique_ptr<Forwarder> f;
};

// The payloads of one device in arrival order, first arrivals only.
std::vector<std::string> FirstArrivals(const std::vector<std::string>& all,
                                       const std::string& dev) {
  std::vector<std::string> out;
  for (const auto& p : all)
    if (p.rfind(dev + ":", 0) == 0 && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  return out;
}

std::vector<std::string> Seq(const std::string& dev, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(dev + ":" + std::to_string(i));
  return out;
}

TEST(Forwarder, LinkUpSendsLiveWithoutBuffering) {
  Rig r;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r.Send("a", i));
  EXPECT_EQ(r.link.Payloads(), Seq("a", 1, 3));
  EXPECT_EQ(r.f->Buffer().Size(), 0u);
}

TEST(Forwarder, OutageBuffersThenReplaysInOrderAndHeldDeviceQueuesBehind) {
  Rig r;
  r.f->LinkChanged(false);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(r.Send("a", i));
    ASSERT_TRUE(r.Send("b", i));
  }
  EXPECT_EQ(r.link.Count(), 0u);
  EXPECT_EQ(r.f->Buffer().Size(), 10u);
  // Back, but nothing acknowledged yet: a's new record joins the end of the buffer.
  r.link.AutoAck(false);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.link.Count() >= 10; }));
  ASSERT_TRUE(r.Send("a", 6));
  EXPECT_TRUE(r.f->Buffer().Holds("a"));
  r.link.AutoAck(true);
  r.link.AckAll();
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  ASSERT_TRUE(r.Send("a", 7));  // nothing held any more: live
  const auto all = r.link.Payloads();
  EXPECT_EQ(FirstArrivals(all, "a"), Seq("a", 1, 7));
  EXPECT_EQ(FirstArrivals(all, "b"), Seq("b", 1, 5));
  EXPECT_EQ(all.size(), 12u);  // no duplicate without a loss
  EXPECT_TRUE(WaitFor([&] { return r.f->Replayed() == 11; }));
}

TEST(Forwarder, LossWithRecordsInFlightSendsThemAgainWithoutGap) {
  Rig r;
  r.link.AutoAck(false);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r.Send("a", i));  // live, no PUBACK yet
  // The connection reports the loss, then fails the tokens (as mqtt::Mqtt does).
  r.f->LinkChanged(false);
  r.link.FailAll();
  ASSERT_TRUE(r.Send("a", 4));
  EXPECT_EQ(r.f->Buffer().Size(), 4u);
  r.link.AutoAck(true);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  const auto all = r.link.Payloads();
  EXPECT_EQ(FirstArrivals(all, "a"), Seq("a", 1, 4));
  // Duplicates only of the three in flight at the loss.
  EXPECT_EQ(all.size(), 7u);
}

TEST(Forwarder, ReplayLostMidwayIsResentFromTheFirstUnacknowledged) {
  Rig r(false, 1 << 20, Forwarder::Options{.window = 4});
  r.f->LinkChanged(false);
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(r.Send("a", i));
  r.link.AutoAck(false);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.link.Count() == 4; }));  // the window
  r.link.AckAll();
  ASSERT_TRUE(WaitFor([&] { return r.link.Count() == 8; }));
  r.f->LinkChanged(false);
  r.link.FailAll();
  EXPECT_EQ(r.f->Buffer().Size(), 6u);  // 5..10: the lost ones stay
  r.link.AutoAck(true);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  EXPECT_EQ(FirstArrivals(r.link.Payloads(), "a"), Seq("a", 1, 10));
}

TEST(Forwarder, RecordMqttCanNeverCarryIsAnErrorNotBuffered) {
  Rig r;
  r.f->LinkChanged(false);
  const Sink::MqttMessage m{"data/a+b", "x", "a+b"};
  Status st;
  r.f->Mqtt({&m, 1}, {&st, 1});
  EXPECT_FALSE(st);
  EXPECT_EQ(r.f->Buffer().Size(), 0u);
}

TEST(Forwarder, RefusedAtOnceGoesToTheBuffer) {
  Rig r;
  r.link.Refuse(true);  // the link went before its state change reached us
  ASSERT_TRUE(r.Send("a", 1));
  EXPECT_EQ(r.f->Buffer().Size(), 1u);
  r.link.Refuse(false);
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  EXPECT_EQ(FirstArrivals(r.link.Payloads(), "a"), Seq("a", 1, 1));
}

TEST(Forwarder, AmqpFailuresAreBufferedAndReplayedWhenTheConnectionIsBack) {
  Rig r(true);
  r.link.Refuse(true);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(r.SendAmqp("a", i));
  ASSERT_TRUE(r.SendAmqp("b", 1));
  EXPECT_EQ(r.f->Buffer().Size(), 4u);
  r.link.Refuse(false);
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  ASSERT_TRUE(r.SendAmqp("a", 4));
  EXPECT_EQ(FirstArrivals(r.link.Payloads(), "a"), Seq("a", 1, 4));
  EXPECT_EQ(r.link.Payloads().size(), 5u);
}

TEST(Forwarder, FullBufferDropsOldestWarnsOnceWithTheCountAndCounts) {
  // Room for about 10 records of ~12 bytes each.
  Rig r(false, 120);
  r.f->LinkChanged(false);
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(r.Send("a", i));
  const auto dropped = r.f->Buffer().Dropped();
  ASSERT_GT(dropped, 0u);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  const auto arrived = FirstArrivals(r.link.Payloads(), "a");
  ASSERT_FALSE(arrived.empty());
  // The newest survive, still in order.
  EXPECT_EQ(arrived, Seq("a", 41 - static_cast<int>(arrived.size()), 40));
  EXPECT_EQ(arrived.size() + dropped, 40u);
  r.f->Close();
  const std::string log = r.cap.text();
  const std::string line = "store-and-forward buffer full: " + std::to_string(dropped) +
                           " oldest records dropped during the broker outage";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("store-and-forward buffer full"), log.rfind("store-and-forward buffer full"));
  EXPECT_NE(r.metrics->Text().find("modbus_driver_buffer_dropped_total " + std::to_string(dropped)),
            std::string::npos);
}

TEST(Forwarder, CloseKeepsUnacknowledgedLiveRecords) {
  Rig r(false, 1 << 20, Forwarder::Options{.close_wait = 50ms});
  r.link.AutoAck(false);
  ASSERT_TRUE(r.Send("a", 1));
  r.f->Close();
  EXPECT_EQ(r.f->Buffer().Size(), 1u);
  EXPECT_FALSE(r.Send("a", 2));
}

// What the sink learns per message: the device uid of a record, nothing for a log record.
class DeviceSink final : public Sink {
 public:
  Status Mqtt(std::string_view, std::string_view) override { return {}; }
  Status Amqp(std::string_view, std::string_view, std::string_view) override { return {}; }
  void MqttBatch(std::span<const MqttMessage> msgs, std::span<Status>) override {
    for (const auto& m : msgs) seen.push_back(std::string(m.topic) + "|" + std::string(m.device));
  }
  void AmqpBatch(std::span<const AmqpMessage> msgs, std::span<Status>) override {
    for (const auto& m : msgs)
      seen.push_back(std::string(m.routing_key) + "|" + std::string(m.device));
  }
  void Close() override {}
  std::vector<std::string> seen;
};

TEST(Forwarder, AppTellsTheSinkWhichMessagesAreRecordsAndOfWhichDevice) {
  for (const std::string method : {"", "rabbit"}) {
    SCOPED_TRACE(method);
    CapturedLogger cap;
    auto s = std::make_unique<DeviceSink>();
    auto* sink = s.get();
    Config cfg;
    cfg.driverId = "d1";
    cfg.driverName = "modbus";
    cfg.sendMethod = method;
    App app(cfg, cap.shared(), std::move(s));
    Point p;
    p.Uid = "dev01";
    p.ModelId = "m1";
    p.NodeId = "n1";
    p.UnixTime = 42;
    p.Fields = {{runtime_test::TagFrom(R"({"id":"t"})"), Value(1.5)}};
    ASSERT_TRUE(app.WritePoints(p));
    auto out = app.NewOutbox();
    app.DeferLog(*out, LogLevel::Info, "dev02", Value("read"));
    ASSERT_TRUE(app.DeferPoints(*out, p));
    std::vector<Status> results;
    app.Flush(*out, results);
    const char* d = method.empty() ? "data/dev01|dev01" : "data.dev01|dev01";
    EXPECT_EQ(sink->seen, (std::vector<std::string>{d, "logs/info/dev02|", d}));
  }
}

}  // namespace
}  // namespace driver::app
