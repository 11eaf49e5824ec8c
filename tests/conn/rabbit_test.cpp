// The AMQP connection against a real RabbitMQ, started once for this whole binary.
#include "runtime/conn/rabbit/rabbit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger/logger.h"
#include "tests/support/brokers.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbit_env.h"

namespace {

using testsupport::WaitUntil;

// Reserved URI characters in both: they must reach the broker as configured.
const std::string kUser = "drv@user/a:b";
const std::string kPass = "p@ss/w:rd?%41";

testsupport::RabbitMq* g_broker = nullptr;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testsupport::RabbitMqEnvironment(kUser, kPass, &g_broker));

struct Deliveries {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  rabbit::DeliveryHandler Handler() {
    return [this](std::string_view key, std::string_view body) {
      std::lock_guard lk(mu);
      got.emplace_back(key, body);
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

using CaptureDefaultLog = testsupport::DefaultLogCapture;

class Rabbit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(g_broker, nullptr) << "rabbitmq-server did not start"; }
  std::unique_ptr<rabbit::Amqp> Connect() {
    auto c = rabbit::Amqp::NewAmqp("127.0.0.1", g_broker->port(), kUser, kPass, "/");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(Rabbit, ConnectsWithReservedCharactersInCredentials) {
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->IsClosed());
  EXPECT_TRUE(c->LocalAddr().starts_with("127.0.0.1:")) << c->LocalAddr();
  EXPECT_EQ(c->ConnectionState(), "");
  c->Close();
  EXPECT_TRUE(c->IsClosed());
}

TEST_F(Rabbit, ConnectionFailuresHaveTheFixedPrefixAndNoPassword) {
  struct Case {
    int port;
    std::string user, pass, vhost;
  };
  const std::string secret = "Secret-" + kPass;
  const std::vector<Case> cases = {
      {g_broker->port(), kUser, secret, "/"},             // wrong password
      {g_broker->port(), "nobody", kPass, "/"},           // unknown user
      {g_broker->port(), kUser, kPass, "no-such-vhost"},  // vhost refused
      {testsupport::FreePort(), kUser, secret, "/"},      // nothing listening
  };
  for (const auto& tc : cases) {
    auto c = rabbit::Amqp::NewAmqp("127.0.0.1", tc.port, tc.user, tc.pass, tc.vhost);
    ASSERT_FALSE(c.has_value()) << tc.user << " " << tc.vhost;
    EXPECT_TRUE(c.error().starts_with("创建Amqp连接错误,")) << c.error();
    EXPECT_EQ(c.error().find(tc.pass), std::string::npos) << c.error();
  }
}

TEST_F(Rabbit, SendReachesABoundConsumer) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries d;
  ASSERT_TRUE(c->Message("test-data", "data.#", "", d.Handler()));  // broker names the queue
  const std::string binary("\x00\x01\xff{\"uid\":\"u1\"}", 15);
  ASSERT_TRUE(c->Send("test-data", "data.u1", binary));
  ASSERT_TRUE(c->Send("test-data", "data.u2", ""));
  ASSERT_TRUE(c->Send("test-data", "other.u3", "not bound"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() >= 2; }, 10000));
  std::lock_guard lk(d.mu);
  ASSERT_EQ(d.got.size(), 2u);
  EXPECT_EQ(d.got[0], (std::pair<std::string, std::string>{"data.u1", binary}));
  EXPECT_EQ(d.got[1], (std::pair<std::string, std::string>{"data.u2", ""}));
}

TEST_F(Rabbit, MissingExchangeIsNoErrorAndTheConnectionStaysUsable) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries d;
  ASSERT_TRUE(c->Message("test-live", "k", "", d.Handler()));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(c->Send("no-such-exchange", "data.u1", "lost"));
  ASSERT_TRUE(c->Send("test-live", "k", "still here"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
  EXPECT_FALSE(c->IsClosed());
}

TEST_F(Rabbit, ManySendsOnOneConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // More sends than the broker's channel maximum (2047): only works if every send gives its
  // channel back.
  constexpr int kSends = 2500;
  for (int i = 0; i < kSends; ++i) {
    auto r = c->Send("amq.topic", "nobody.listens", std::to_string(i));
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  Deliveries d;
  ASSERT_TRUE(c->Message("test-many", "m", "", d.Handler()));
  ASSERT_TRUE(c->Send("test-many", "m", "last"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
  EXPECT_FALSE(c->IsClosed());
}

TEST_F(Rabbit, ConcurrentSendsFromManyThreads) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries d;
  ASSERT_TRUE(c->Message("test-conc", "#", "", d.Handler()));
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!c->Send("test-conc", "data.u" + std::to_string(t), "x")) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WaitUntil([&] { return d.Count() == kThreads * kEach; }, 30000)) << d.Count();
}

TEST_F(Rabbit, TwoConsumersOnOneQueueEachGetAChannel) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries a, b;
  ASSERT_TRUE(c->Message("test-shared", "s", "shared-queue", a.Handler()));
  ASSERT_TRUE(c->Message("test-shared", "s", "shared-queue", b.Handler()));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Send("test-shared", "s", "m"));
  ASSERT_TRUE(WaitUntil([&] { return a.Count() + b.Count() == 10; }, 10000));
  EXPECT_GT(a.Count(), 0u);
  EXPECT_GT(b.Count(), 0u);
}

TEST_F(Rabbit, FailedDeclarationIsReturnedUnchanged) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // "amq." names are reserved: the broker refuses the queue declaration.
  auto r = c->Message("test-x", "k", "amq.reserved", [](std::string_view, std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("403"), std::string::npos) << r.error();
  EXPECT_TRUE(c->Send("test-x", "k", "the connection is still fine"));
}

TEST_F(Rabbit, CloseTwiceWritesNothing) {
  CaptureDefaultLog log;
  auto c = Connect();
  ASSERT_TRUE(c);
  c->Close();
  c->Close();
  EXPECT_EQ(log.Text(), "");
  auto r = c->Send("test-data", "data.u1", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
}

TEST_F(Rabbit, BrokerClosingTheConnectionEndsConsumersAndReconnects) {
  // Declared first: the connection's thread may still report into them until it is destroyed.
  std::mutex mu;
  std::vector<std::string> reasons;
  auto c = Connect();
  auto other = Connect();
  ASSERT_TRUE(c && other);
  c->NotifyClose([&](std::string why) {
    std::lock_guard lk(mu);
    reasons.push_back(std::move(why));
  });
  // The consumer's handler holds `alive`: it is released once the consumer has ended.
  Deliveries d;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto h = d.Handler();
  ASSERT_TRUE(c->Message("test-close", "k", "",
                         [h, alive](std::string_view k, std::string_view b) { h(k, b); }));
  alive.reset();
  const std::string before = c->LocalAddr();
  ASSERT_TRUE(g_broker->CloseConnection(before, "closed by test"));
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 15000)) << "consumer outlived its link";
  // The consumer may end before the close is reported: wait for the report too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return !reasons.empty();
      },
      15000));
  {
    std::lock_guard lk(mu);
    EXPECT_NE(reasons[0].find("closed by test"), std::string::npos) << reasons[0];
  }
  // A new link comes at once; Sends in between fail with the channel error.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = c->Send("test-close", "k", "x");
        if (!r) {
          EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
        }
        return r.has_value();
      },
      15000));
  EXPECT_FALSE(c->IsClosed());
  EXPECT_NE(c->LocalAddr(), before);
  // The old consumer is not restarted; a new one works.
  Deliveries again;
  ASSERT_TRUE(c->Message("test-close", "k", "", again.Handler()));
  ASSERT_TRUE(c->Send("test-close", "k", "y"));
  ASSERT_TRUE(WaitUntil([&] { return again.Count() == 1; }, 10000));
  EXPECT_EQ(d.Count(), 0u);
  // Only that connection went away.
  EXPECT_FALSE(other->IsClosed());
  EXPECT_TRUE(other->Send("test-close", "k", "z"));
  CaptureDefaultLog log;
  c->Close();
  EXPECT_EQ(log.Text(), "");
  auto r = c->Send("test-close", "k", "after close");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
}

}  // namespace
