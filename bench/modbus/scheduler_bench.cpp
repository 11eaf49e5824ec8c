// Scheduler burst: N jobs of "@every 1s" registered at once all fall due on the same whole
// second. Measures how late the runs start (p50/p99) and the scheduler's CPU per run, with the
// jobs either on strands of their own or sharing one strand per five jobs (as the devices of a
// host share its connection's strand).
//
// Pinned to CPU 0 like the polling benchmark (BENCH_MODBUS_PIN=0: not pinned). The 1,000-job
// run is the baseline; ratios of the 10,000-job run are printed at the end.
#include <utility>

#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "bench_util.h"

#include "services/modbus/scheduler.h"

namespace {

using benchutil::CpuSeconds;
using benchutil::Pin;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 0.1 ms buckets up to 200 ms.
using Lateness =
    benchutil::Lateness<2001, std::chrono::duration<std::int64_t, std::ratio<1, 10000>>>;

struct Figures {
  double p50 = 0, p99 = 0, cpu_us_per_run = 0;
};
Figures figures[2][2];

// range(0): jobs; range(1): 0 = a strand per job, 1 = one strand per five jobs.
void BM_SchedulerBurst(benchmark::State& state) {
  const auto jobs = static_cast<int>(state.range(0));
  const bool hop = state.range(1) != 0;
  Pin(0);
  for (auto _ : state) {
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    Lateness late;
    std::vector<asio::strand<asio::any_io_executor>> strands;
    for (int i = 0; i < jobs / 5; ++i) strands.emplace_back(io.get_executor());
    {
      services::Scheduler sched(io.get_executor(), 1s,
                                [&late](std::chrono::nanoseconds d) { late.Add(d); });
      for (int i = 0; i < jobs; ++i) {
        std::optional<services::Scheduler::Executor> strand;
        if (hop) strand = strands[static_cast<std::size_t>(i) % strands.size()];
        (void)sched.AddJob(
            "@every 1s", []() -> asio::awaitable<void> { co_return; }, strand);
      }
      std::this_thread::sleep_for(1500ms);
      late.on = true;
      const auto c0 = CpuSeconds();
      std::this_thread::sleep_for(5s);
      late.on = false;
      const auto cpu = CpuSeconds() - c0;
      auto& f = figures[jobs > 1000 ? 1 : 0][hop ? 1 : 0];
      f.p50 = late.PercentileMs(0.5);
      f.p99 = late.PercentileMs(0.99);
      const auto runs = late.Count();
      f.cpu_us_per_run = runs ? cpu * 1e6 / static_cast<double>(runs) : 0;
      state.counters["late_p50_ms"] = f.p50;
      state.counters["late_p99_ms"] = f.p99;
      state.counters["cpu_us_per_run"] = f.cpu_us_per_run;
      state.counters["runs"] = static_cast<double>(runs);
      sched.Stop();
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_SchedulerBurst)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int hop = 0; hop < 2; ++hop) {
    const auto& b = figures[0][hop];
    const auto& l = figures[1][hop];
    std::printf("%s: 10,000 jobs / 1,000 jobs\n", hop ? "shared strands" : "own strands");
    std::printf("  late p99          %.1f ms vs %.1f ms\n", l.p99, b.p99);
    std::printf("  cpu per run       %.2f us vs %.2f us (ratio %.2f)\n", l.cpu_us_per_run,
                b.cpu_us_per_run, b.cpu_us_per_run > 0 ? l.cpu_us_per_run / b.cpu_us_per_run : 0);
  }
  return 0;
}
