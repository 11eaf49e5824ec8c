// The store-and-forward routing rules with a scripted connection: which records go to the
// buffer, the order a device's records reach the broker in, what a lost link does to records in
// flight, the bound and its warning. The real broker's side is covered by the e2e tests.
#include "runtime/outbound/forwarder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/mqtt/mqtt.h"
#include "support.h"
#include "support/wait.h"

namespace driver::app {
namespace {

using outbound::Forwarder;
using runtime_test::CapturedLogger;
using testsupport::WaitFor;
using namespace std::chrono_literals;

// A connection the test drives: every publish is recorded with its token; the test acknowledges
// or fails the tokens (or lets them be acknowledged at once).
class ScriptedLink {
 public:
  struct Pub {
    std::string topic, payload;
    conn::Token token;
  };
  // The forwarder's transport over this link, for `broker`.
  std::unique_ptr<outbound::Transport> For(outbound::Broker broker) {
    return std::make_unique<Transport>(*this, broker);
  }
  // One publication, as the client takes it: a route it refuses fails at once.
  conn::Token PublishOne(outbound::Broker broker, std::string_view route,
                         std::string_view payload) {
    std::lock_guard lk(mu_);
    conn::Token tok;
    if (broker == outbound::Broker::Mqtt) {
      std::string scratch;
      if (auto ok = mqtt::AppendPublish(scratch, route, payload); !ok) {
        tok.Complete(ok);
        return tok;
      }
    } else if (route.size() > 255) {  // as rabbitmq-c: a short string
      tok.Complete(std::unexpected(std::string("routing key too long")));
      return tok;
    }
    if (refuse_) {
      tok.Complete(std::unexpected(std::string("not connected")));
      return tok;
    }
    std::size_t pending = 1;
    for (auto& p : pubs_) pending += p.token.WaitFor(0ms) ? 0 : 1;
    max_pending_ = std::max(max_pending_, pending);
    if (auto_ack_) {
      tok.Complete({});
      delivered_.push_back(std::string(payload));
    }
    pubs_.push_back({std::string(route), std::string(payload), tok});
    return tok;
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
    for (auto& p : pubs_) {
      if (p.token.WaitFor(0ms)) continue;
      p.token.Complete({});
      delivered_.push_back(p.payload);
    }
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
  // The payloads the broker took (acknowledged), in the order it took them.
  std::vector<std::string> Delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  // The most publications awaiting their acknowledgement at once.
  std::size_t MaxPending() {
    std::lock_guard lk(mu_);
    return max_pending_;
  }

 private:
  class Transport final : public outbound::Transport {
   public:
    Transport(ScriptedLink& link, outbound::Broker broker) : link_(link), broker_(broker) {}
    outbound::Broker Kind() const override { return broker_; }
    // As the real adapters: after a refusal at once, the rest of the batch is not sent.
    void Publish(std::span<const Record> batch, std::vector<conn::Token>& acks) override {
      bool refused = false;
      for (const auto& r : batch) {
        if (refused) {
          acks.push_back(conn::Token::Done(std::unexpected(std::string("not sent"))));
          continue;
        }
        acks.push_back(link_.PublishOne(broker_, r.route, r.body));
        refused = acks.back().WaitFor(0ms) && !acks.back().Error();
      }
    }
    // As the MQTT connection, the state is told at once, from within the call; after that the
    // tests report the link's state to the forwarder themselves (LinkChanged).
    bool WatchLink(std::function<void(bool)> changed) override {
      changed(true);
      return true;
    }

   private:
    ScriptedLink& link_;
    outbound::Broker broker_;
  };

  std::mutex mu_;
  std::vector<Pub> pubs_;
  std::vector<std::string> delivered_;
  std::size_t max_pending_ = 0;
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
  explicit Rig(bool amqp = false, std::uint64_t bytes = 1 << 20, Forwarder::Options o = {},
               std::unique_ptr<buffer::RecordBuffer> buf = nullptr)
      : metrics(std::make_shared<metrics::Metrics>()) {
    f = std::make_unique<Forwarder>(
        buf ? std::move(buf) : Memory(bytes),
        link.For(amqp ? outbound::Broker::Amqp : outbound::Broker::Mqtt), cap.shared(),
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

// A device's records reach the broker in the order made whatever the link does to the ones in
// flight: refused at once before the loss is reported, failed after it, or failed with no loss
// reported at all.
TEST(Forwarder, RecordsInFlightAtALossAreNeverOvertakenByLaterOnes) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> loss;  // with a:1 and a:2 in flight; sends a:3 on the way
  } cases[] = {
      {"refused at once before the loss is reported",
       [](Rig& r) {
         r.link.Refuse(true);
         ASSERT_TRUE(r.Send("a", 3));
         r.f->LinkChanged(false);
         r.link.FailAll();
         r.link.Refuse(false);
       }},
      {"loss reported, then the publications failed",
       [](Rig& r) {
         r.f->LinkChanged(false);
         r.link.FailAll();
         ASSERT_TRUE(r.Send("a", 3));
       }},
      {"publications failed, no loss reported",
       [](Rig& r) {
         r.link.FailAll();
         ASSERT_TRUE(r.Send("a", 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.link.AutoAck(false);
    ASSERT_TRUE(r.Send("a", 1));
    ASSERT_TRUE(r.Send("a", 2));
    ASSERT_TRUE(r.Send("b", 1));
    c.loss(r);
    r.link.AutoAck(true);
    r.f->LinkChanged(true);
    ASSERT_TRUE(r.Send("a", 4));
    ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
    const auto got = r.link.Delivered();
    EXPECT_EQ(FirstArrivals(got, "a"), Seq("a", 1, 4));
    EXPECT_EQ(FirstArrivals(got, "b"), Seq("b", 1, 1));
  }
}

// Live QoS 1 records never pile up behind the client's in-flight window: at `max_inflight`
// awaiting their PUBACK, new records wait in the buffer, still in order; replay keeps to the cap.
TEST(Forwarder, BeyondTheInflightCapRecordsWaitInTheBufferInOrder) {
  Rig r(false, 1 << 20, Forwarder::Options{.window = 100, .max_inflight = 3});
  r.link.AutoAck(false);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(r.Send("a", i));
    ASSERT_TRUE(r.Send("b", i));
  }
  EXPECT_EQ(r.link.Count(), 3u);
  EXPECT_EQ(r.f->Buffer().Size(), 8u);  // every record until its PUBACK
  r.link.AckAll();
  ASSERT_TRUE(WaitFor([&] { return r.link.Count() == 6; }));
  // A loss with the cap reached: nothing overtakes what was in flight.
  r.f->LinkChanged(false);
  r.link.FailAll();
  for (int i = 5; i <= 20; ++i) ASSERT_TRUE(r.Send("a", i));
  r.link.AutoAck(false);
  r.f->LinkChanged(true);
  ASSERT_TRUE(WaitFor([&] { return r.link.Count() == 9; }));
  EXPECT_FALSE(WaitFor([&] { return r.link.Count() > 9; }, 200ms));
  r.link.AutoAck(true);
  r.link.AckAll();
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
  EXPECT_EQ(r.link.MaxPending(), 3u);
  const auto got = r.link.Delivered();
  EXPECT_EQ(FirstArrivals(got, "a"), Seq("a", 1, 20));
  EXPECT_EQ(FirstArrivals(got, "b"), Seq("b", 1, 4));
}

// Publishing threads and a link that keeps failing: every record arrives, first arrivals per
// device in the order made, and the cap holds throughout.
TEST(Forwarder, ManyPublishersAndAFlappingLinkKeepEachDevicesOrder) {
  constexpr int kDevices = 4, kRecords = 400;
  Rig r(false, 1 << 20, Forwarder::Options{.window = 8, .max_inflight = 16});
  r.link.AutoAck(false);
  std::atomic<bool> done{false};
  std::thread chaos([&] {
    for (int turn = 0; !done.load(); ++turn) {
      r.link.AckAll();
      if (turn % 7 == 0) {
        r.f->LinkChanged(false);
        r.link.FailAll();
        r.f->LinkChanged(true);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> publishers;
  for (int d = 0; d < kDevices; ++d) {
    publishers.emplace_back([&, d] {
      for (int i = 1; i <= kRecords; ++i) EXPECT_TRUE(r.Send("d" + std::to_string(d), i));
    });
  }
  for (auto& t : publishers) t.join();
  done = true;
  chaos.join();
  r.link.AutoAck(true);
  r.link.AckAll();
  ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }, 60s));
  const auto got = r.link.Delivered();
  for (int d = 0; d < kDevices; ++d) {
    const std::string dev = "d" + std::to_string(d);
    EXPECT_EQ(FirstArrivals(got, dev), Seq(dev, 1, kRecords)) << dev;
  }
  EXPECT_LE(r.link.MaxPending(), 16u);
}

buffer::Record Buffered(const std::string& dev, int n, const std::string& route, bool amqp) {
  return {dev, route, dev + ":" + std::to_string(n), amqp};
}

// A record in the buffer the broker can never take is dropped alone, with an error line and a
// count; what is behind it goes on. Transient refusals are retried (the tests above).
TEST(Forwarder, ARecordTheBrokerCanNeverTakeIsDroppedAndTheRestGoesOn) {
  const std::string long_uid(300, 'x');
  struct Case {
    const char* name;
    bool amqp;
    buffer::Record poison;
  } cases[] = {
      {"MQTT: a topic with a wildcard", false, Buffered("p", 1, "data/p/#", false)},
      {"MQTT: written over AMQP, a uid that makes no topic", false,
       Buffered("p+q", 1, "data.p+q", true)},
      {"AMQP: a routing key over 255 bytes", true, Buffered("p", 1, "data." + long_uid, true)},
      {"AMQP: written over MQTT, a uid too long for a routing key", true,
       Buffered(long_uid, 1, "data/" + long_uid, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = Memory();
    const std::string route = c.amqp ? "data.a" : "data/a";
    buf->Push(Buffered("a", 1, route, c.amqp));
    buf->Push(c.poison);
    buf->Push(Buffered("a", 2, route, c.amqp));
    Rig r(c.amqp, 1 << 20, {}, std::move(buf));
    ASSERT_TRUE(WaitFor([&] { return r.f->Buffer().Size() == 0; }));
    EXPECT_EQ(FirstArrivals(r.link.Delivered(), "a"), Seq("a", 1, 2));
    EXPECT_EQ(r.f->Rejected(), 1u);
    r.f->Close();
    const std::string log = r.cap.text();
    EXPECT_NE(log.find("store-and-forward buffer: record of " + c.poison.device +
                       " dropped, the broker can never take it: "),
              std::string::npos)
        << log;
    EXPECT_NE(r.metrics->Text().find("modbus_driver_buffer_rejected_total 1"), std::string::npos);
  }
}

// At stop, every record not acknowledged is kept in buffer.dir for the next start, or said to be
// lost with its count: without a directory, or when the directory cannot take it (a file size
// limit stands for a full disk; in a child process).
TEST(Forwarder, AtStopEveryRecordNotAcknowledgedIsKeptOrReportedLost) {
  enum class Dir { kNone, kWritable, kFull };
  struct Case {
    const char* name;
    Dir dir;
    std::string line;
  } cases[] = {
      {"no directory", Dir::kNone,
       "store-and-forward buffer: 5 records not acknowledged by the broker lost at stop: no "
       "buffer.dir to keep them"},
      {"directory", Dir::kWritable,
       "store-and-forward buffer: 5 records not acknowledged kept in "},
      {"directory full", Dir::kFull,
       "store-and-forward buffer: 5 records not acknowledged by the broker lost at stop: "
       "buffer.dir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwd-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto run = [&]() -> std::string {
      buffer::Limits l{.memory_bytes = 1 << 20};
      if (c.dir != Dir::kNone) {
        l.dir = dir / "spool";
        l.disk_bytes = 1 << 20;
      }
      auto b = buffer::RecordBuffer::Open(l);
      if (!b) return "open: " + b.error();
      Rig r(false, 0, Forwarder::Options{.close_wait = 20ms}, std::move(*b));
      r.link.AutoAck(false);
      // a:1..3 acknowledged, a:4..8 in flight when the stop comes.
      for (int i = 1; i <= 3; ++i) (void)r.Send("a", i);
      r.link.AckAll();  // a:1..3 acknowledged
      for (int i = 4; i <= 8; ++i) (void)r.Send("a", i);
      if (c.dir == Dir::kFull) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      r.f->Close();
      return r.cap.text();
    };
    std::string log;
    if (c.dir == Dir::kFull) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string out = run();
        [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(fds[1]);
      char chunk[4096];
      for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) log.append(chunk, n);
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    } else {
      log = run();
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.dir == Dir::kWritable) {
      auto again = buffer::RecordBuffer::Open(
          {.memory_bytes = 1 << 20, .dir = dir / "spool", .disk_bytes = 1 << 20});
      ASSERT_TRUE(again.has_value());
      std::vector<buffer::Entry> held;
      (*again)->Peek(0, 100, held);
      std::vector<std::string> bodies;
      for (const auto& e : held) bodies.push_back(e.record.body);
      EXPECT_EQ(bodies, Seq("a", 4, 8));
    }
    std::filesystem::remove_all(dir);
  }
}

// A segment file that cannot be read is logged as an error and counted, not skipped silently.
TEST(Forwarder, ASegmentThatCannotBeReadIsLoggedAndCounted) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fwd-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const buffer::Limits l{.memory_bytes = 0, .dir = dir / "spool", .disk_bytes = 1 << 20};
  {
    auto b = buffer::RecordBuffer::Open(l);
    ASSERT_TRUE(b.has_value());
    for (int i = 1; i <= 3; ++i) (*b)->Push(Buffered("a", i, "data/a", false));
  }
  std::vector<std::filesystem::path> segs;
  for (const auto& e : std::filesystem::directory_iterator(dir / "spool"))
    if (e.path().extension() == ".seg") segs.push_back(e.path());
  ASSERT_EQ(segs.size(), 1u);
  std::filesystem::remove(segs[0]);
  std::filesystem::create_directory(segs[0]);
  auto b = buffer::RecordBuffer::Open(l);
  ASSERT_TRUE(b.has_value());
  Rig r(false, 0, {}, std::move(*b));
  ASSERT_TRUE(WaitFor([&] {
    return r.metrics->Text().find("modbus_driver_buffer_unreadable_total 1") != std::string::npos;
  }));
  r.f->Close();
  EXPECT_NE(r.cap.text().find("store-and-forward buffer: buffer.dir " + (dir / "spool").string() +
                              ": " + segs[0].filename().string() + " cannot be read ("),
            std::string::npos)
      << r.cap.text();
  std::filesystem::remove_all(dir);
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
    cfg.broker = outbound::BrokerOf(method);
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
