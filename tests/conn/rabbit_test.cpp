// The AMQP connection against a real RabbitMQ, started once for this whole binary.
#include "runtime/conn/rabbit/rabbit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger/logger.h"
#include "tests/support/amqp_consumer.h"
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
  testsupport::DeliveryHandler Handler() {
    return [this](std::string_view key, std::string_view body) {
      std::lock_guard lk(mu);
      got.emplace_back(key, body);
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu);
    std::vector<std::string> b;
    for (auto& g : got) b.push_back(g.second);
    return b;
  }
};

// Splits "<a>:<b>:<c>" into its parts.
std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto colon = s.find(':', at);
    out.push_back(s.substr(at, colon - at));
    if (colon == std::string::npos) return out;
    at = colon + 1;
  }
}

using CaptureDefaultLog = testsupport::DefaultLogCapture;

class Rabbit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(g_broker, nullptr) << "rabbitmq-server did not start"; }
  std::unique_ptr<rabbit::Amqp> Connect(rabbit::PublishOptions publish = {}) {
    auto c = rabbit::Amqp::NewAmqp("127.0.0.1", g_broker->port(), kUser, kPass, "/", {}, publish);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  // A consumer on a connection of its own (the product only publishes).
  static std::expected<std::unique_ptr<testsupport::AmqpConsumer>, std::string> Consume(
      std::string_view exchange, std::string_view key, std::string_view queue,
      testsupport::DeliveryHandler handler) {
    return testsupport::AmqpConsumer::Start(
        {.port = g_broker->port(), .user = kUser, .password = kPass}, exchange, key, queue,
        std::move(handler));
  }
};

TEST_F(Rabbit, ConnectsWithReservedCharactersInCredentials) {
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->IsClosed());
  EXPECT_TRUE(c->LocalAddr().starts_with("127.0.0.1:")) << c->LocalAddr();
  EXPECT_EQ(c->ConnectionState(), "");  // plain TCP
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
  auto sub = Consume("test-data", "data.#", "", d.Handler());  // broker names the queue
  ASSERT_TRUE(sub) << sub.error();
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

// A publication to an exchange that does not exist: with confirms it fails with the broker's
// reason (the broker closes the publishing channel), and the next publication, on the channel
// opened again, succeeds; without confirms it counts as sent once written, and the next one
// still arrives. Alternating, so that every good publication follows a refused one.
TEST_F(Rabbit, MissingExchangeFailsWithTheBrokersReasonAndTheNextSendSucceeds) {
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirm" : "no confirm");
    auto c = Connect({.confirm = confirm});
    ASSERT_TRUE(c);
    Deliveries d;
    const std::string key = confirm ? "k.confirm" : "k.plain";
    auto sub = Consume("test-live", key, "", d.Handler());
    ASSERT_TRUE(sub) << sub.error();
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
      auto lost = c->Send("no-such-exchange", "data.u1", "lost");
      if (confirm) {
        ASSERT_FALSE(lost.has_value()) << "a publication to a missing exchange succeeded";
        EXPECT_TRUE(lost.error().starts_with("打开Channel错误,")) << lost.error();
        EXPECT_NE(lost.error().find("404"), std::string::npos) << lost.error();
        EXPECT_NE(lost.error().find("no-such-exchange"), std::string::npos) << lost.error();
      } else {
        EXPECT_TRUE(lost.has_value()) << lost.error();
      }
      auto kept = c->Send("test-live", key, "kept " + std::to_string(i));
      ASSERT_TRUE(kept.has_value()) << i << ": " << kept.error();
    }
    ASSERT_TRUE(WaitUntil([&] { return d.Count() == kRounds; }, 20000)) << d.Count();
    EXPECT_FALSE(c->IsClosed());
  }
}

TEST_F(Rabbit, ManySendsOnOneConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // More sends than the broker's channel maximum (2047) and than our pool of channel numbers
  // (256): they all go out on the one long-lived publishing channel of their exchange.
  constexpr int kSends = 2500;
  for (int i = 0; i < kSends; ++i) {
    auto r = c->Send("amq.topic", "nobody.listens", std::to_string(i));
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  Deliveries d;
  auto sub = Consume("test-many", "m", "", d.Handler());
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE(c->Send("test-many", "m", "last"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(g_broker->ChannelsOf(c->LocalAddr()), 2);  // one per exchange
}

// With and without confirms.
TEST_F(Rabbit, ConcurrentSendsFromManyThreads) {
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirm" : "no confirm");
    auto c = Connect({.confirm = confirm});
    ASSERT_TRUE(c);
    Deliveries d;
    const std::string exchange = confirm ? "test-conc" : "test-conc-plain";
    auto sub = Consume(exchange, "#", "", d.Handler());
    ASSERT_TRUE(sub) << sub.error();
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          if (!c->Send(exchange, "data.u" + std::to_string(t), "x")) ++failures;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(WaitUntil([&] { return d.Count() == kThreads * kEach; }, 30000)) << d.Count();
  }
}

// Threads sending one message at a time and threads sending batches, all at once on one
// connection: everything arrives, and what one thread sent one call after the other arrives in
// that order.
TEST_F(Rabbit, ConcurrentSendersAreAllDeliveredInEachThreadsOrder) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries d;
  auto sub = Consume("test-order", "order.#", "", d.Handler());
  ASSERT_TRUE(sub) << sub.error();
  constexpr int kSenders = 6, kEach = 700;
  constexpr int kBatchers = 2, kBatches = 30, kPerBatch = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kSenders; ++t)
    ts.emplace_back([&, t] {
      const std::string key = "order.s" + std::to_string(t);
      for (int i = 0; i < kEach; ++i)
        if (!c->Send("test-order", key, "s" + std::to_string(t) + ":" + std::to_string(i)))
          ++failures;
    });
  for (int b = 0; b < kBatchers; ++b)
    ts.emplace_back([&, b] {
      const std::string key = "order.b" + std::to_string(b);
      for (int k = 0; k < kBatches; ++k) {
        std::vector<std::string> bodies;
        for (int j = 0; j < kPerBatch; ++j)
          bodies.push_back("b" + std::to_string(b) + ":" + std::to_string(k) + ":" +
                           std::to_string(j));
        std::vector<rabbit::Publication> batch;
        for (auto& body : bodies) batch.push_back({"test-order", key, body});
        for (auto& r : c->SendBatch(batch))
          if (!r) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  constexpr std::size_t kTotal = kSenders * kEach + kBatchers * kBatches * kPerBatch;
  ASSERT_TRUE(WaitUntil([&] { return d.Count() >= kTotal; }, 60000)) << d.Count();
  // Each sender's sequence numbers in delivery order; each batcher's batch numbers.
  std::map<std::string, std::vector<int>> seen;
  std::set<std::string> distinct;
  for (const auto& body : d.Bodies()) {
    distinct.insert(body);
    const auto f = Fields(body);
    seen[f[0]].push_back(std::stoi(f[1]));
  }
  EXPECT_EQ(distinct.size(), kTotal) << "duplicates";
  for (int t = 0; t < kSenders; ++t) {
    const auto& got = seen["s" + std::to_string(t)];
    std::vector<int> want(kEach);
    for (int i = 0; i < kEach; ++i) want[i] = i;
    EXPECT_EQ(got, want) << "sender " << t;
  }
  for (int b = 0; b < kBatchers; ++b) {
    const auto& got = seen["b" + std::to_string(b)];
    EXPECT_EQ(got.size(), std::size_t{kBatches * kPerBatch});
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "a batch overtook an earlier one";
  }
}

// Every publication of a batch gets its own status: one refused at once (name too long for the
// protocol) or by the broker (missing exchange: the 404 closes the channel that exchange's
// publications use) leaves the others alone, and batches larger than the unconfirmed
// publications allowed at once go through whole, each acknowledged.
TEST_F(Rabbit, SendBatchGivesEachPublicationItsOwnStatus) {
  auto c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    int size;
    int missing_every;  // every n-th item goes to an exchange that does not exist (0: none)
    int bad_at;         // index of an item whose routing key is too long (-1: none)
  };
  const std::vector<Case> cases = {
      {"single", 1, 0, -1},
      {"some-to-a-missing-exchange", 40, 4, -1},
      {"one-refused", 10, 0, 5},
      {"beyond-the-unconfirmed-cap", 10000, 0, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = "batch." + tc.name;
    Deliveries d;
    auto sub = Consume("test-batch", key, "", d.Handler());
    ASSERT_TRUE(sub) << sub.error();
    const std::string too_long(256, 'k');
    std::vector<std::string> bodies;
    std::vector<rabbit::Publication> batch;
    std::set<std::string> expected;
    for (int i = 0; i < tc.size; ++i) bodies.push_back(tc.name + ":" + std::to_string(i));
    for (int i = 0; i < tc.size; ++i) {
      const bool missing = tc.missing_every && i % tc.missing_every == tc.missing_every - 1;
      const bool bad = i == tc.bad_at;
      batch.push_back(
          {missing ? "no-such-exchange" : "test-batch", bad ? too_long : key, bodies[i]});
      if (!missing && !bad) expected.insert(bodies[i]);
    }
    const auto statuses = c->SendBatch(batch);
    ASSERT_EQ(statuses.size(), batch.size());
    for (int i = 0; i < tc.size; ++i) {
      const bool missing = tc.missing_every && i % tc.missing_every == tc.missing_every - 1;
      if (i == tc.bad_at) {
        ASSERT_FALSE(statuses[i].has_value());
        EXPECT_FALSE(statuses[i].error().starts_with("打开Channel错误,")) << statuses[i].error();
      } else if (missing) {
        ASSERT_FALSE(statuses[i].has_value()) << i;
        EXPECT_NE(statuses[i].error().find("404"), std::string::npos) << statuses[i].error();
      } else {
        EXPECT_TRUE(statuses[i].has_value()) << i << ": " << statuses[i].error();
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return d.Count() >= expected.size(); }, 30000)) << d.Count();
    const auto got = d.Bodies();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());
  }
  EXPECT_TRUE(c->SendBatch({}).empty());
  EXPECT_FALSE(c->IsClosed());
}

// Thousands of pipelined publications, half of them to a missing exchange whose channel the
// broker keeps closing: those fail with its reason, the others succeed, the link stays, and the
// broker holds no more than a publishing channel per exchange of ours afterwards (none churns
// away unnoticed, none leaks).
TEST_F(Rabbit, PipelinedSendsToAMissingExchangeFailAloneAndLeakNoChannel) {
  std::mutex mu;
  std::vector<std::string> losses;
  auto c = Connect();
  ASSERT_TRUE(c);
  c->NotifyClose([&](std::string why) {
    std::lock_guard lk(mu);
    losses.push_back(std::move(why));
  });
  constexpr int kThreads = 4, kEach = 500, kBatches = 2, kPerBatch = 2500;
  std::atomic<int> failures{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const bool missing = i % 2;
        auto r = c->Send(missing ? "no-such-exchange" : "amq.topic", "nobody.listens", "x");
        if (!r) ++failures;
        if (missing == r.has_value() || (!r && r.error().find("404") == std::string::npos)) ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, kThreads * kEach / 2);
  EXPECT_EQ(wrong, 0);
  for (int b = 0; b < kBatches; ++b) {
    std::vector<rabbit::Publication> batch(kPerBatch);
    for (int i = 0; i < kPerBatch; ++i)
      batch[i] = {i % 2 ? "no-such-exchange" : "amq.topic", "nobody.listens", "y"};
    const auto statuses = c->SendBatch(batch);
    for (int i = 0; i < kPerBatch; ++i)
      EXPECT_EQ(statuses[i].has_value(), i % 2 == 0) << "batch " << b << " item " << i;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(c->IsClosed()) << "link lost: " << (losses.empty() ? "" : losses.front());
  }
  const std::string addr = c->LocalAddr();
  const int held = g_broker->ChannelsOf(addr);
  EXPECT_GE(held, 0);
  EXPECT_LE(held, 2) << "the broker holds " << held << " channels";
  EXPECT_TRUE(c->Send("amq.topic", "nobody.listens", "still fine"));
}

// Close while several threads keep publishing: every call returns, the ones that did not make
// it with the channel error, and nothing hangs.
TEST_F(Rabbit, CloseWhileSendsAreInFlightEndsThemWithoutHanging) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::atomic<int> succeeded{0};
  struct Outcome {
    int ok = 0;
    std::string first_error;
  };
  auto publisher = [&](bool batches) {
    Outcome o;
    std::vector<rabbit::Publication> batch(50, {"amq.topic", "nobody.listens", "z"});
    for (;;) {
      std::vector<driver::Status> rs;
      if (batches)
        rs = c->SendBatch(batch);
      else
        rs.push_back(c->Send("amq.topic", "nobody.listens", "z"));
      for (auto& r : rs) {
        if (r) {
          ++o.ok;
          ++succeeded;
        } else if (o.first_error.empty()) {
          o.first_error = r.error();
        }
      }
      if (!o.first_error.empty()) return o;
    }
  };
  std::vector<std::future<Outcome>> runs;
  for (int t = 0; t < 4; ++t) runs.push_back(std::async(std::launch::async, publisher, t % 2 == 1));
  ASSERT_TRUE(WaitUntil([&] { return succeeded >= 500; }, 30000)) << succeeded;
  auto closing = std::async(std::launch::async, [&] { c->Close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Close hung";
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a Send hung after Close";
    const Outcome o = r.get();
    EXPECT_GT(o.ok, 0);
    EXPECT_TRUE(o.first_error.starts_with("打开Channel错误,")) << o.first_error;
  }
  EXPECT_TRUE(c->IsClosed());
  auto r = c->Send("amq.topic", "nobody.listens", "after close");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("打开Channel错误,")) << r.error();
  const auto rs = c->SendBatch(std::vector<rabbit::Publication>(3, {"amq.topic", "k", "b"}));
  ASSERT_EQ(rs.size(), 3u);
  for (auto& s : rs) EXPECT_TRUE(!s && s.error().starts_with("打开Channel错误,"));
}

TEST_F(Rabbit, TwoConsumersOnOneQueueShareItsDeliveries) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries a, b;
  auto sub_a = Consume("test-shared", "s", "shared-queue", a.Handler());
  ASSERT_TRUE(sub_a) << sub_a.error();
  auto sub_b = Consume("test-shared", "s", "shared-queue", b.Handler());
  ASSERT_TRUE(sub_b) << sub_b.error();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Send("test-shared", "s", "m"));
  ASSERT_TRUE(WaitUntil([&] { return a.Count() + b.Count() == 10; }, 10000));
  EXPECT_GT(a.Count(), 0u);
  EXPECT_GT(b.Count(), 0u);
}

TEST_F(Rabbit, FailedDeclarationIsReturnedUnchanged) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // "amq." names are reserved: the broker refuses the queue declaration.
  auto r = Consume("test-x", "k", "amq.reserved", [](std::string_view, std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("403"), std::string::npos) << r.error();
  // ("test-x" was never declared: a publication to it would fail with 404.)
  EXPECT_TRUE(c->Send("amq.topic", "k", "the connection is still fine"));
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
  auto sub = Consume("test-close", "k", "",
                     [h, alive](std::string_view k, std::string_view b) { h(k, b); });
  ASSERT_TRUE(sub) << sub.error();
  alive.reset();
  const std::string before = c->LocalAddr();
  ASSERT_TRUE(g_broker->CloseConnection(before, "closed by test"));
  // The consumer's own link goes the same way.
  ASSERT_TRUE(g_broker->CloseConnection((*sub)->LocalAddr(), "closed by test"));
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 15000)) << "consumer outlived its link";
  EXPECT_TRUE((*sub)->Ended());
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
  auto again_sub = Consume("test-close", "k", "", again.Handler());
  ASSERT_TRUE(again_sub) << again_sub.error();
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
