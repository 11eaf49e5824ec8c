// The AMQP connection when its broker goes away or stops reading: one RabbitMQ for the whole
// binary, stopped and started again, and put under a memory alarm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/logger/logger.h"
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
  rabbit::DeliveryHandler Handler() {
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
  ASSERT_TRUE(c->Message("outage", "data.#", "",
                         [h, alive](std::string_view k, std::string_view b) { h(k, b); }));
  alive.reset();
  ASSERT_TRUE(send("outage", "data.u1", "before"));
  ASSERT_TRUE(WaitUntil([&] { return before.Has("before"); }, 10000));

  g_broker->StopServer();
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 15000)) << "consumer outlived its link";
  EXPECT_TRUE(c->IsClosed());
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
  auto m = c->Message("outage", "data.#", "", before.Handler());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().starts_with("打开Channel错误,")) << m.error();

  ASSERT_TRUE(g_broker->StartServer());
  auto watcher = Connect();
  ASSERT_TRUE(watcher);
  Deliveries after;
  ASSERT_TRUE(watcher->Message("outage", "data.#", "", after.Handler()));
  // Back-off: the reconnection comes within the next doubled wait (32 s at most here).
  ASSERT_TRUE(WaitUntil([&] { return send("outage", "data.u2", "after").has_value(); }, 90000))
      << "never reconnected";
  EXPECT_FALSE(c->IsClosed());
  ASSERT_TRUE(WaitUntil([&] { return after.Has("after"); }, 10000));
  EXPECT_FALSE(before.Has("after")) << "a consumer of the old link came back";
  // A consumer started on the new link works.
  Deliveries again;
  ASSERT_TRUE(c->Message("outage", "data.#", "", again.Handler()));
  ASSERT_TRUE(send("outage", "data.u3", "again"));
  ASSERT_TRUE(WaitUntil([&] { return again.Has("again"); }, 10000));

  // Failed attempts were logged with the creation error, without the password.
  const std::string text = log.Text();
  EXPECT_NE(text.find("创建Amqp连接错误,"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPass), std::string::npos) << text;
  c->Close();
  watcher->Close();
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

}  // namespace
