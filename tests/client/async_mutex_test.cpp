// The coroutine lock: first come first served across threads, and no waiter outlives its
// io_context through the lock's owner.
#include "services/client/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "support/wait.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using services::AsyncMutex;
using services::AsyncUnlock;

using testsupport::WaitFor;

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndExcludesEachOther) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  ASSERT_TRUE(m.try_lock());  // held while the waiters queue up, in order
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, overlap{0}, done{0};
  constexpr int kWaiters = 50;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          co_await m.lock();
          AsyncUnlock unlock(m);
          if (inside.fetch_add(1) != 0) ++overlap;
          {
            std::lock_guard lk(order_mu);
            order.push_back(i);
          }
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          inside.fetch_sub(1);
          ++done;
        },
        asio::detached);
    // Let waiter i queue before waiter i+1 is spawned.
    while (io.poll_one() > 0) {
    }
  }
  std::vector<std::thread> threads;
  m.unlock();
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  ASSERT_TRUE(WaitFor([&] { return done.load() == kWaiters; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

// A waiter that holds the lock's owner (as a poll holds its connection) is destroyed with its
// io_context instead of keeping the owner, and so itself, alive.
TEST(AsyncMutex, PendingWaiterDiesWithItsIoContext) {
  struct Owner {
    explicit Owner(asio::any_io_executor ex) : m(ex) {}
    AsyncMutex m;
  };
  std::weak_ptr<Owner> watch;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>(io.get_executor());
    watch = owner;
    ASSERT_TRUE(owner->m.try_lock());  // never released
    asio::co_spawn(
        io,
        [owner]() -> asio::awaitable<void> {
          co_await owner->m.lock();
          owner->m.unlock();
        },
        asio::detached);
    owner.reset();
    io.poll();  // the waiter is queued now
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
