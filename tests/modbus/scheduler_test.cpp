#include "services/modbus/scheduler.h"

#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "support/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using services::Scheduler;

using testsupport::WaitFor;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// A coroutine as a job's body: spawned on the job's executor (by default a new strand of `io`)
// for each run, the run lasting until it completes. The driver's jobs are tasks; these tests
// write their bodies as coroutines.
using Job = std::move_only_function<asio::awaitable<void>()>;

asio::awaitable<void> RunJob(std::shared_ptr<Job> job, Scheduler::Done done) {
  try {
    co_await (*job)();
  } catch (...) {
  }
  done();
}

std::expected<Scheduler::EntryID, std::string> AddJob(
    Scheduler& s, const asio::any_io_executor& io, std::string_view spec, Job job,
    std::optional<Scheduler::Executor> serial = std::nullopt) {
  // Shared with the entry: a removal during a run must not destroy the lambda the coroutine may
  // still refer to.
  auto shared = std::make_shared<Job>(std::move(job));
  Scheduler::Executor ex = serial ? std::move(*serial) : asio::make_strand(io);
  return s.AddTask(
      spec,
      [shared, ex](Scheduler::Done done) {
        asio::co_spawn(ex, RunJob(shared, std::move(done)), asio::detached);
      },
      ex);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(SchedulerTest, PeriodsBelowOneSecondCountAsOneAndBadSpecsFail) {
  Scheduler s(io_.get_executor(), 1s);
  struct Case {
    const char* spec;
    std::int64_t seconds;  // 0: must fail
  } cases[] = {{"@every 10s", 10},
               {"@every 1s", 1},
               {"@every 0s", 1},
               {"@every -5s", 1},
               {"@every +3s", 3},
               {"@every 9223372036854775807s", 0},
               {"@every 99999999999999999999s", 0},
               {"@every 5m", 0},
               {"@every s", 0},
               {"*/5 * * * * *", 0},
               {"@every 1.5s", 0}};
  for (const auto& c : cases) {
    auto r = s.ParseSpec(c.spec);
    if (c.seconds == 0) {
      EXPECT_FALSE(r.has_value()) << c.spec;
      auto add =
          AddJob(s, io_.get_executor(), c.spec, []() -> asio::awaitable<void> { co_return; });
      EXPECT_FALSE(add.has_value()) << c.spec;
    } else {
      ASSERT_TRUE(r.has_value()) << c.spec << ": " << r.error();
      EXPECT_EQ(*r, std::chrono::seconds(c.seconds)) << c.spec;
    }
  }
  EXPECT_EQ(s.size(), 0u);
}

TEST_F(SchedulerTest, FirstRunComesOnePeriodAfterRegistrationThenEveryPeriod) {
  constexpr auto kSecond = 40ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::atomic<int> runs{0};
  std::atomic<std::int64_t> first_ns{0};
  auto t0 = std::chrono::steady_clock::now();
  auto id = AddJob(s, io_.get_executor(), "@every 5s", [&]() -> asio::awaitable<void> {
    if (runs.fetch_add(1) == 0) first_ns = (std::chrono::steady_clock::now() - t0).count();
    co_return;
  });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  // Due at the whole second at or before registration plus five: never before four seconds.
  EXPECT_GE(std::chrono::nanoseconds(first_ns.load()), 4 * kSecond);
  s.Remove(*id);
  int after = runs;
  std::this_thread::sleep_for(12 * kSecond);
  EXPECT_LE(runs.load(), after + 1);  // at most a run that was already launched
  EXPECT_EQ(s.size(), 0u);
}

TEST_F(SchedulerTest, OverlappingRunsAreSkippedAndJobsRunInParallel) {
  constexpr auto kSecond = 20ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::atomic<int> in_slow{0}, max_in_slow{0}, slow_runs{0}, fast_runs{0};
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
                int now = ++in_slow;
                int m = max_in_slow;
                while (now > m && !max_in_slow.compare_exchange_weak(m, now)) {
                }
                ++slow_runs;
                co_await Sleep(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kSecond * 3.5));
                --in_slow;
              }).has_value());
  // A job of another device keeps its pace while the slow one is busy.
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
                ++fast_runs;
                co_return;
              }).has_value());
  ASSERT_TRUE(WaitFor([&] { return fast_runs >= 24; }));
  EXPECT_EQ(max_in_slow.load(), 1);
  EXPECT_LT(slow_runs.load(), fast_runs.load() / 2);
  EXPECT_GE(slow_runs.load(), 2);
}

TEST_F(SchedulerTest, StopHaltsWithoutWaitingForARunInProgress) {
  constexpr auto kSecond = 20ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, finished{0}, other{0};
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
                ++started;
                while (!release) co_await Sleep(2ms);
                ++finished;
              }).has_value());
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
                ++other;
                co_return;
              }).has_value());
  ASSERT_TRUE(WaitFor([&] { return started == 1; }));
  s.Stop();  // returns although a run is in progress
  EXPECT_EQ(finished.load(), 0);
  int other_at_stop = other;
  release = true;
  ASSERT_TRUE(WaitFor([&] { return finished == 1; }));
  std::this_thread::sleep_for(10 * kSecond);
  EXPECT_EQ(started.load(), 1);
  EXPECT_LE(other.load(), other_at_stop + 1);
  // Jobs added after the stop never run.
  std::atomic<int> late{0};
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
                ++late;
                co_return;
              }).has_value());
  std::this_thread::sleep_for(5 * kSecond);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(SchedulerTest, ManyJobsAddedAndRemovedConcurrently) {
  constexpr auto kSecond = 10ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::atomic<int> runs{0};
  std::vector<std::thread> adders;
  std::vector<std::vector<Scheduler::EntryID>> ids(4);
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        auto id = AddJob(s, io_.get_executor(), "@every 1s", [&]() -> asio::awaitable<void> {
          ++runs;
          co_return;
        });
        ids[t].push_back(*id);
      }
    });
  for (auto& a : adders) a.join();
  EXPECT_EQ(s.size(), 1000u);
  ASSERT_TRUE(WaitFor([&] { return runs >= 3000; }));
  std::vector<std::thread> removers;
  for (int t = 0; t < 4; ++t)
    removers.emplace_back([&, t] {
      for (auto id : ids[t]) s.Remove(id);
    });
  for (auto& r : removers) r.join();
  EXPECT_EQ(s.size(), 0u);
}

TEST_F(SchedulerTest, ObserverSeesEveryRunStart) {
  std::atomic<int> observed{0};
  std::atomic<std::int64_t> worst{0};
  Scheduler s(io_.get_executor(), 10ms, [&](std::chrono::nanoseconds late) {
    ++observed;
    auto w = worst.load();
    while (late.count() > w && !worst.compare_exchange_weak(w, late.count())) {
    }
  });
  std::atomic<int> runs{0};
  ASSERT_TRUE(AddJob(s, io_.get_executor(), "@every 2s", [&]() -> asio::awaitable<void> {
                ++runs;
                co_return;
              }).has_value());
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  EXPECT_GE(observed.load(), 3);
  EXPECT_GE(worst.load(), 0);
}

TEST_F(SchedulerTest, RunsExecuteOnTheGivenStrandAndStopAfterRemoval) {
  Scheduler s(io_.get_executor(), 10ms);
  asio::strand<asio::any_io_executor> strand(io_.get_executor());
  std::atomic<int> runs{0}, off_strand{0};
  // A long period: its due time never comes during the test, the removal alone ends it.
  auto slow =
      AddJob(s, io_.get_executor(), "@every 100000s", []() -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(slow.has_value());
  auto id = AddJob(
      s, io_.get_executor(), "@every 1s",
      [&]() -> asio::awaitable<void> {
        if (!strand.running_in_this_thread()) ++off_strand;
        ++runs;
        co_return;
      },
      Scheduler::Executor(strand));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  EXPECT_EQ(off_strand.load(), 0);
  s.Remove(*id);
  s.Remove(*slow);
  EXPECT_EQ(s.size(), 0u);
  const int after = runs.load();
  std::this_thread::sleep_for(50ms);  // five periods: a leftover job would have run by now
  EXPECT_EQ(runs.load(), after);
}

TEST_F(SchedulerTest, JobsDueTogetherStartInTheOrderTheyWereAdded) {
  Scheduler s(io_.get_executor(), 50ms);
  asio::strand<asio::any_io_executor> strand(io_.get_executor());
  std::vector<int> starts;  // touched on the strand only
  std::atomic<int> count{0};
  // The first job's runs end last, so that its next wait is filed after the others'.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(AddJob(
                    s, io_.get_executor(), "@every 1s",
                    [&, i]() -> asio::awaitable<void> {
                      starts.push_back(i);
                      ++count;
                      if (i == 1) co_await Sleep(5ms);
                    },
                    Scheduler::Executor(strand))
                    .has_value());
  ASSERT_TRUE(WaitFor([&] { return count >= 12; }));
  s.Stop();
  std::vector<int> seen;
  std::atomic<bool> copied{false};
  asio::post(strand, [&] {
    seen = starts;
    copied = true;
  });
  ASSERT_TRUE(WaitFor([&] { return copied.load(); }));
  // Registration may straddle a second: the first round can be incomplete. Every round after
  // the first full one starts 1, 2, 3.
  auto from = std::find(seen.begin() + 1, seen.end(), 1) - seen.begin();
  if (seen.size() >= 3 && seen[0] == 1 && seen[1] == 2 && seen[2] == 3) from = 0;
  for (std::size_t i = static_cast<std::size_t>(from); i + 3 <= seen.size(); i += 3)
    EXPECT_EQ((std::vector<int>{seen[i], seen[i + 1], seen[i + 2]}), (std::vector<int>{1, 2, 3}))
        << "round at " << i;
}

TEST_F(SchedulerTest, ATaskRunLastsUntilItsDoneIsCalledOrDropped) {
  constexpr auto kSecond = 10ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::mutex mu;
  std::vector<Scheduler::Done> held;  // guarded by mu
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddTask("@every 1s", [&](Scheduler::Done done) {
                 ++runs;
                 std::lock_guard lk(mu);
                 held.push_back(std::move(done));
               }).has_value());
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  // The run goes on while its Done is held: the due times meanwhile are skipped.
  std::this_thread::sleep_for(8 * kSecond);
  EXPECT_EQ(runs.load(), 1);
  {
    std::lock_guard lk(mu);
    held.back()();  // called: the run ends
  }
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  {
    std::lock_guard lk(mu);
    held.clear();  // dropped uncalled: the run ends too; calling the first again does nothing
  }
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  s.Stop();
  std::lock_guard lk(mu);
  held.clear();
}

// Each due time that passes while the previous run is still going is reported as skipped;
// none is while runs end in time, and none after removal.
TEST_F(SchedulerTest, SkippedDueTimesAreReported) {
  constexpr auto kSecond = 10ms;
  Scheduler s(io_.get_executor(), kSecond);
  std::mutex mu;
  std::optional<Scheduler::Done> held;  // guarded by mu
  std::atomic<int> runs{0}, skipped{0};
  auto id = s.AddTask(
      "@every 1s",
      [&](Scheduler::Done done) {
        if (++runs == 2) {
          std::lock_guard lk(mu);
          held = std::move(done);
        }
      },
      asio::make_strand(io_), [&] { ++skipped; });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  EXPECT_EQ(skipped.load(), 0);  // the first run ended at once
  ASSERT_TRUE(WaitFor([&] { return skipped >= 3; }));
  EXPECT_EQ(runs.load(), 2);
  {
    std::lock_guard lk(mu);
    held.reset();
  }
  ASSERT_TRUE(WaitFor([&] { return runs >= 4; }));
  s.Remove(*id);
  const int after = skipped.load();
  std::this_thread::sleep_for(5 * kSecond);
  EXPECT_EQ(skipped.load(), after);
}

}  // namespace
