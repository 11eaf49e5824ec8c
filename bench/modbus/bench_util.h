// Helpers shared by the driver's benchmarks: CPU pinning, the process's CPU time and a
// histogram of how late runs start.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace benchutil {

// Pins process `pid` (0: the caller) to one CPU, unless BENCH_MODBUS_PIN=0.
inline void Pin(int cpu, pid_t pid = 0) {
  if (const char* p = std::getenv("BENCH_MODBUS_PIN"); p && std::string_view(p) == "0") return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// User plus system CPU seconds of this process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Lateness histogram: `N` buckets of `Width` each; later values land in the last bucket.
// Add is thread-safe and counts only while `on`.
template <std::size_t N, class Width>
struct Lateness {
  std::array<std::atomic<std::uint64_t>, N> buckets{};
  std::atomic<bool> on{false};
  void Add(std::chrono::nanoseconds late) {
    if (!on.load(std::memory_order_relaxed)) return;
    auto b = late / Width(1);
    if (b < 0) b = 0;
    if (b > static_cast<decltype(b)>(N - 1)) b = static_cast<decltype(b)>(N - 1);
    buckets[static_cast<std::size_t>(b)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t Count() const {
    std::uint64_t total = 0;
    for (auto& b : buckets) total += b.load();
    return total;
  }
  // The p-quantile (0..1) in milliseconds, at bucket resolution.
  double PercentileMs(double p) const {
    const auto total = Count();
    if (total == 0) return 0;
    const auto want = static_cast<std::uint64_t>(p * static_cast<double>(total));
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i < N; ++i) {
      seen += buckets[i].load();
      if (seen > want) break;
    }
    if (i == N) i = N - 1;
    return std::chrono::duration<double, std::milli>(Width(1) * static_cast<double>(i)).count();
  }
};

}  // namespace benchutil
