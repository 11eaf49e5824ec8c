// Scheduler burst: N jobs of "@every 1s" with an empty task body (a plain call, as the driver's
// poll starts are), registered at once, all fall due on the same whole second. Measures how late
// the runs start (p50/p99) and the scheduler's CPU per run, with the jobs on strands of their
// own, sharing one strand per five jobs, or on two io_contexts run by one thread each (as the
// driver deals hosts to its I/O threads); two I/O threads in each case.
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
#include <memory>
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
constexpr int kModes = 3;
constexpr const char* kModeNames[kModes] = {"own strands", "shared strands",
                                            "io_context per thread"};
Figures figures[2][kModes];

// range(0): jobs; range(1): 0 = a strand per job, 1 = one strand per five jobs, 2 = no strand,
// jobs dealt to two single-threaded io_contexts.
void BM_SchedulerBurst(benchmark::State& state) {
  const auto jobs = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  Pin(0);
  for (auto _ : state) {
    // Mode 2: two io_contexts with a thread each; otherwise one io_context with two threads.
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    for (int i = 0; i < (mode == 2 ? 2 : 1); ++i)
      ctxs.push_back(std::make_unique<asio::io_context>(mode == 2 ? 1 : 2));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      auto& ctx = *ctxs[static_cast<std::size_t>(i) % ctxs.size()];
      if (work.size() < ctxs.size()) work.push_back(asio::make_work_guard(ctx));
      threads.emplace_back([&ctx] { ctx.run(); });
    }
    auto& io = *ctxs.front();
    Lateness late;
    std::vector<asio::strand<asio::any_io_executor>> strands;
    if (mode == 1)
      for (int i = 0; i < jobs / 5; ++i) strands.emplace_back(io.get_executor());
    {
      services::Scheduler sched(io.get_executor(), 1s,
                                [&late](std::chrono::nanoseconds d) { late.Add(d); });
      for (int i = 0; i < jobs; ++i) {
        const auto k = static_cast<std::size_t>(i);
        std::optional<services::Scheduler::Executor> ex;
        if (mode == 1) ex = strands[k % strands.size()];
        if (mode == 2) ex = ctxs[k % ctxs.size()]->get_executor();
        (void)sched.AddTask(
            "@every 1s", [](services::Scheduler::Done) {}, ex);
      }
      std::this_thread::sleep_for(1500ms);
      late.on = true;
      const auto c0 = CpuSeconds();
      std::this_thread::sleep_for(5s);
      late.on = false;
      const auto cpu = CpuSeconds() - c0;
      auto& f = figures[jobs > 1000 ? 1 : 0][mode];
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
    work.clear();
    for (auto& ctx : ctxs) ctx->stop();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_SchedulerBurst)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int mode = 0; mode < kModes; ++mode) {
    const auto& b = figures[0][mode];
    const auto& l = figures[1][mode];
    std::printf("%s: 10,000 jobs / 1,000 jobs\n", kModeNames[mode]);
    std::printf("  late p99          %.1f ms vs %.1f ms\n", l.p99, b.p99);
    std::printf("  cpu per run       %.2f us vs %.2f us (ratio %.2f)\n", l.cpu_us_per_run,
                b.cpu_us_per_run, b.cpu_us_per_run > 0 ? l.cpu_us_per_run / b.cpu_us_per_run : 0);
  }
  return 0;
}
