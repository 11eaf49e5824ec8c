// The AMQP connection when its broker goes away or stops reading: one RabbitMQ for the whole
// binary, stopped and started again, and put under a memory alarm.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/logger/logger.h"
#include "tests/support/amqp_consumer.h"
#include "tests/support/brokers.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbit_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

const std::string kUser = "outage-user";
const std::string kPass = "outage@pass/w:rd";
constexpr auto kNoHang = 5s;  // generous: what "returns at once" must stay well inside

testsupport::RabbitMq* g_broker = nullptr;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testsupport::RabbitMqEnvironment(kUser, kPass, &g_broker));

struct Deliveries {
  std::mutex mu;
  std::vector<std::string> bodies;
  testsupport::DeliveryHandler Handler() {
    return [this](std::string_view, std::string_view body) {
      std::lock_guard lk(mu);
      bodies.emplace_back(body);
    };
  }
  bool Has(const std::string& body) {
    std::lock_guard lk(mu);
    return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
  }
};

using CaptureDefaultLog = testsupport::DefaultLogCapture;

// A Send with how long it took; fails the test when it hangs.
struct Timed {
  rabbit::Amqp* c;
  driver::Status operator()(const std::string& exchange, const std::string& key,
                            const std::string& body) const {
    const auto t0 = Clock::now();
    auto r = c->Send(exchange, key, body);
    EXPECT_LT(Clock::now() - t0, kNoHang) << "Send took too long: " << (r ? "ok" : r.error());
    return r;
  }
};

class RabbitOutage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(g_broker, nullptr) << "rabbitmq-server did not start"; }
  std::unique_ptr<rabbit::Amqp> Connect() {
    auto c = rabbit::Amqp::NewAmqp("127.0.0.1", g_broker->port(), kUser, kPass, "/");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  // A consumer on a connection of its own (the product only publishes).
  static std::expected<std::unique_ptr<testsupport::AmqpConsumer>, std::string> Consume(
      std::string_view exchange, std::string_view key, testsupport::DeliveryHandler handler) {
    return testsupport::AmqpConsumer::Start(
        {.port = g_broker->port(), .user = kUser, .password = kPass}, exchange, key, "",
        std::move(handler));
  }
};

TEST_F(RabbitOutage, RestartedBrokerIsReconnectedAndConsumersEndWithTheLink) {
  CaptureDefaultLog log;
  auto c = Connect();
  ASSERT_TRUE(c);
  Timed send{c.get()};
  // The consumer's handler holds `alive`: it is released once the consumer has ended.
  Deliveries before;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto h = before.Handler();
  auto sub =
      Consume("outage", "data.#", [h, alive](std::string_view k, std::string_view b) { h(k, b); });
  ASSERT_TRUE(sub) << sub.error();
  alive.reset();
  ASSERT_TRUE(send("outage", "data.u1", "before"));
  ASSERT_TRUE(WaitUntil([&] { return before.Has("before"); }, 10000));

  g_broker->StopServer();
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 15000)) << "consumer outlived its link";
  // The consumer had a link of its own: the connection notices the loss on its own time.
  EXPECT_TRUE(WaitUntil([&] { return c->IsClosed(); }, 15000));
  // The broker is down: every Send fails with the channel error, and returns.
  for (int i = 0; i < 20; ++i) {
    auto r = send("outage", "data.u1", "lost");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
    std::this_thread::sleep_for(50ms);
  }
  const auto batch = c->SendBatch(std::vector<rabbit::Publication>(3, {"outage", "data.u1", "b"}));
  ASSERT_EQ(batch.size(), 3u);
  for (const auto& r : batch) EXPECT_TRUE(!r && r.error().starts_with("打开Channel错误,"));
  auto m = Consume("outage", "data.#", before.Handler());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().starts_with("创建Amqp连接错误,")) << m.error();

  ASSERT_TRUE(g_broker->StartServer());
  Deliveries after;
  auto watcher = Consume("outage", "data.#", after.Handler());
  ASSERT_TRUE(watcher) << watcher.error();
  // Back-off: the reconnection comes within the next doubled wait (32 s at most here).
  ASSERT_TRUE(WaitUntil([&] { return send("outage", "data.u2", "after").has_value(); }, 90000))
      << "never reconnected";
  EXPECT_FALSE(c->IsClosed());
  ASSERT_TRUE(WaitUntil([&] { return after.Has("after"); }, 10000));
  EXPECT_FALSE(before.Has("after")) << "a consumer of the old link came back";
  // A consumer started on the new link works.
  Deliveries again;
  auto again_sub = Consume("outage", "data.#", again.Handler());
  ASSERT_TRUE(again_sub) << again_sub.error();
  ASSERT_TRUE(send("outage", "data.u3", "again"));
  ASSERT_TRUE(WaitUntil([&] { return again.Has("again"); }, 10000));

  // Failed attempts were logged with the creation error, without the password.
  const std::string text = log.Text();
  EXPECT_NE(text.find("创建Amqp连接错误,"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPass), std::string::npos) << text;
  c->Close();
}

TEST_F(RabbitOutage, BlockedBrokerFailsSendsAndCloseStillCompletes) {
  auto c = Connect();
  auto other = Connect();
  ASSERT_TRUE(c && other);
  std::atomic<int> blocked_notices{0};
  c->NotifyBlocked([&](bool on, std::string) {
    if (on) ++blocked_notices;
  });
  ASSERT_TRUE(Timed{c.get()}("amq.topic", "data.u1", "before the alarm"));
  ASSERT_TRUE(Timed{other.get()}("amq.topic", "data.u1", "before the alarm"));

  struct Watermark {
    ~Watermark() { g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0"}), 0);

  // Publishers keep trying; each attempt returns, and soon they fail with the channel error.
  std::string last_error;
  const bool failing = WaitUntil(
      [&] {
        auto r = Timed{c.get()}("amq.topic", "data.u1", "during the alarm");
        if (!r) last_error = r.error();
        return last_error.starts_with("打开Channel错误,");
      },
      30000);
  ASSERT_TRUE(failing) << "Send kept succeeding under the alarm; last error: " << last_error;
  for (int i = 0; i < 5; ++i) {
    auto r = Timed{c.get()}("amq.topic", "data.u1", "during the alarm");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
  }
  {
    const auto t0 = Clock::now();
    const auto rs =
        c->SendBatch(std::vector<rabbit::Publication>(5, {"amq.topic", "data.u1", "b"}));
    EXPECT_LT(Clock::now() - t0, kNoHang);
    ASSERT_EQ(rs.size(), 5u);
    for (const auto& r : rs) EXPECT_TRUE(!r && r.error().starts_with("打开Channel错误,"));
  }
  // The broker said so (the client asked to be told), which is why the failures come at once.
  EXPECT_GT(blocked_notices.load(), 0);
  EXPECT_TRUE(c->IsBlocked());

  // `other` published into the blocked broker too: closing it must not hang.
  (void)Timed{other.get()}("amq.topic", "data.u1", "during the alarm");
  auto closing = std::async(std::launch::async, [&] { other->Close(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close hung on a blocked broker";

  ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return Timed{c.get()}("amq.topic", "data.u1", "after").has_value(); }, 60000))
      << "Send never recovered after the alarm cleared";
  EXPECT_FALSE(c->IsBlocked());
  auto closed = std::async(std::launch::async, [&] { c->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
}

// A quorum queue bound to amq.topic with `key`, declared through rabbitmq-c's blocking calls:
// it keeps what it took across a restart of the broker (whatever the delivery mode), so what the
// broker acknowledged can be counted after it. Drain() reads it back.
class DurableQueue {
 public:
  DurableQueue(int port, std::string name, const std::string& key) : name_(std::move(name)) {
    if (!Open(port)) return;
    amqp_table_entry_t arg;
    arg.key = amqp_cstring_bytes("x-queue-type");
    arg.value.kind = AMQP_FIELD_KIND_UTF8;
    arg.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_table_t args{1, &arg};
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name_.c_str()), 0, 1, 0, 0, args);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(name_.c_str()), amqp_cstring_bytes("amq.topic"),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    Drop();
  }
  ~DurableQueue() { Drop(); }
  bool ok() const { return ok_; }
  // The bodies in the queue, read until `want` are all there or 60 s have passed.
  std::set<std::string> Drain(int port, const std::set<std::string>& want) {
    std::set<std::string> got;
    if (!Open(port)) return got;
    amqp_basic_consume(conn_, 1, amqp_cstring_bytes(name_.c_str()), amqp_empty_bytes, 0, 1, 0,
                       amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return got;
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until &&
           !std::includes(got.begin(), got.end(), want.begin(), want.end())) {
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      timeval tv{1, 0};
      const auto r = amqp_consume_message(conn_, &env, &tv, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;
      got.emplace(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      amqp_destroy_envelope(&env);
    }
    Drop();
    return got;
  }

 private:
  bool Open(int port) {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (!sock || amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) return false;
    if (amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, kUser.c_str(), kPass.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return false;
    amqp_channel_open(conn_, 1);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  void Drop() {
    if (!conn_) return;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }
  std::string name_;
  amqp_connection_state_t conn_ = nullptr;
  bool ok_ = false;
};

// The broker stops while several threads have publications in flight: those still unacknowledged
// fail, and every publication that succeeded is in the (restart-proof) queue afterwards: a
// success is never reported for a publication the broker did not take.
TEST_F(RabbitOutage, RestartWithPublicationsInFlightNeverReportsAFalseSuccess) {
  DurableQueue q(g_broker->port(), "in-flight-at-restart", "restart.k");
  ASSERT_TRUE(q.ok()) << "could not declare the quorum queue";
  auto c = Connect();
  ASSERT_TRUE(c);
  std::mutex mu;
  std::set<std::string> succeeded;
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  constexpr int kThreads = 4, kPerBatch = 200;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int round = 0; !stop; ++round) {
        std::vector<std::string> bodies;
        for (int i = 0; i < kPerBatch; ++i)
          bodies.push_back(std::to_string(t) + ":" + std::to_string(round) + ":" +
                           std::to_string(i));
        std::vector<rabbit::Publication> batch;
        for (auto& b : bodies) batch.push_back({"amq.topic", "restart.k", b});
        const auto rs = c->SendBatch(batch);
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < rs.size(); ++i) {
          if (rs[i]) {
            succeeded.insert(bodies[i]);
          } else {
            ++failed;
            EXPECT_TRUE(rs[i].error().starts_with("打开Channel错误,")) << rs[i].error();
          }
        }
      }
    });
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return succeeded.size() >= 3000;
      },
      60000));
  g_broker->StopServer();
  ASSERT_TRUE(WaitUntil([&] { return failed > 0; }, 30000));
  stop = true;
  for (auto& t : ts) t.join();
  ASSERT_TRUE(g_broker->StartServer());
  const auto got = q.Drain(g_broker->port(), succeeded);
  std::vector<std::string> missing;
  std::set_difference(succeeded.begin(), succeeded.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << succeeded.size()
                               << " publications reported sent never reached the queue, e.g. "
                               << missing.front();
  c->Close();
}

// Publish does not wait; store-and-forward learns of a loss from ObserveLink, which must come
// before the publications the loss ends fail (else it would take a failure for a refusal and
// retry on a link that is gone), and must hear the link come back.
TEST_F(RabbitOutage, LinkObserverHearsTheLossBeforeItsPublicationsFailAndHearsTheReturn) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<conn::Token> tokens;
  std::vector<std::string> events;
  int failed_before_down = -1;
  c->ObserveLink([&](bool up) {
    std::lock_guard lk(mu);
    events.push_back(up ? "up" : "down");
    if (up || failed_before_down >= 0) return;
    failed_before_down = 0;
    for (const auto& t : tokens) failed_before_down += t.Finished() && !t.Error() ? 1 : 0;
  });
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int round = 0; !stop; ++round) {
      std::vector<std::string> bodies;
      for (int i = 0; i < 100; ++i)
        bodies.push_back(std::to_string(round) + ":" + std::to_string(i));
      std::vector<rabbit::Publication> batch;
      for (const auto& b : bodies) batch.push_back({"amq.topic", "observe.k", b});
      auto ts = c->Publish(batch);
      std::lock_guard lk(mu);
      for (auto& t : ts) tokens.push_back(std::move(t));
      if (tokens.size() > 20000) tokens.erase(tokens.begin(), tokens.begin() + 10000);
    }
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return tokens.size() >= 1000;
      },
      60000));
  g_broker->StopServer();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return !events.empty();
      },
      60000));
  stop = true;
  publisher.join();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events.front(), "down");
    EXPECT_EQ(failed_before_down, 0) << "publications failed before the loss was reported";
    for (const auto& t : tokens) {
      const auto r = t.Wait();  // none is left hanging by the loss
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
      }
    }
  }
  ASSERT_TRUE(g_broker->StartServer());
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return events.size() >= 2;
      },
      90000));
  {
    std::lock_guard lk(mu);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "up");
  }
  auto after = c->Publish(std::vector<rabbit::Publication>{{"amq.topic", "observe.k", "back"}});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].Wait().has_value());
  c->Close();
}

}  // namespace
