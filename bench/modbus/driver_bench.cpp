// Polling at scale: the Modbus driver against modbus-sim with thousands of simulated hosts.
//
// Each run starts modbus-sim (pinned to CPU 1) serving H hosts 127.0.x.y:1502, gives the driver
// (this process, pinned to CPU 0) D devices spread evenly over them (units 1..D/H), 50 tags per
// device in 3 groups (20 holding registers UInt16BE, 20 input-register floats, 10 coils),
// interval 1 s, with a counting App, and measures over a window after the first second:
//   polls/s achieved (points published, and runs started) against polls/s due, the 99th
//   percentile of how late a poll starts against its due time, CPU seconds of this process per
//   million tag values, resident memory and thread count; and, per second of the window, how
//   late its last poll started (the length of that second's burst of starts): the median and the
//   worst over the window.
// A small run (1,000 devices on 200 hosts) is the baseline; the ratios of the large run to it
// are printed at the end (threads must not grow with devices or hosts).
//
// Environment: BENCH_MODBUS_SECONDS (window of the large run, default 60), BENCH_MODBUS_SIM
// (path of modbus-sim; default: the one built beside this program), BENCH_MODBUS_PIN=0 (no
// pinning: both processes share both CPUs), BENCH_MODBUS_SERIES (print each second's latest start
// on standard error).
#include <utility>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include "bench_util.h"

#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "services/modbus/modbus_driver.h"

namespace {

using benchutil::CpuSeconds;
using benchutil::Pin;

using namespace std::chrono_literals;
using json = nlohmann::json;

class CountingApp final : public driver::App {
 public:
  CountingApp() : log_(logger::Level::Info, stderr) {}
  logger::Logger& GetLogger() override { return log_; }
  void LogDebug(std::string_view, const driver::Value&) override { ++records; }
  void LogError(std::string_view, const driver::Value&) override { ++errors; }
  void LogInfo(std::string_view, const driver::Value&) override { ++records; }
  void LogWarn(std::string_view, const driver::Value&) override { ++records; }
  [[noreturn]] void Start(driver::Driver&, const std::vector<driver::Handler*>&) override {
    std::abort();
  }
  driver::Status WritePoints(driver::Point p) override {
    ++points;
    values += p.Fields.size();
    return {};
  }
  std::atomic<std::uint64_t> points{0}, values{0}, records{0}, errors{0};

 private:
  logger::Logger log_;
};

// 1 ms buckets up to 10 s.
using Lateness = benchutil::Lateness<10001, std::chrono::milliseconds>;

// The latest start of each second of the window: how long that second's burst of due polls took
// to start. A minute's 99th percentile is set by its few slowest seconds; the median of these
// shows the usual second.
struct SecondWorst {
  static constexpr std::size_t kSeconds = 3600;
  std::array<std::atomic<std::int64_t>, kSeconds> late_ns{};
  std::atomic<std::int64_t> origin_ns{0};  // steady time of the window's start; 0 = off
  void Add(std::chrono::nanoseconds late) {
    const auto t0 = origin_ns.load(std::memory_order_relaxed);
    if (t0 == 0) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto i = static_cast<std::size_t>((now - late.count() - t0) / 1'000'000'000);
    if (i >= kSeconds) return;
    auto& slot = late_ns[i];
    auto cur = slot.load(std::memory_order_relaxed);
    while (late.count() > cur && !slot.compare_exchange_weak(cur, late.count())) {
    }
  }
  // The q-quantile (0..1) over the first `n` seconds, in milliseconds.
  double QuantileMs(std::size_t n, double q) const {
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; i < n && i < kSeconds; ++i) v.push_back(late_ns[i].load());
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at =
        std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[at]) / 1e6;
  }
};

struct Sim {
  pid_t pid = -1;
  ~Sim() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status))
        std::fprintf(stderr, "modbus-sim ended by signal %d\n", WTERMSIG(status));
      else if (WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "modbus-sim exited with status %d\n", WEXITSTATUS(status));
    }
  }
};

std::string SimPath() {
  if (const char* p = std::getenv("BENCH_MODBUS_SIM")) return p;
  char buf[4096];
  auto n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // build/bench/modbus/bench_modbus_driver -> build/modbus-sim
  auto dir = self.substr(0, self.rfind('/'));
  for (int i = 0; i < 2; ++i) dir = dir.substr(0, dir.rfind('/'));
  return dir + "/modbus-sim";
}

// 127.0.1.1 .. in runs of 250 addresses per third octet.
std::string HostAddr(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

bool StartSim(Sim& sim, int hosts) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::string spec = "127.0.1.1-" + HostAddr(hosts - 1);
  std::string path = SimPath();
  sim.pid = fork();
  if (sim.pid == 0) {
    Pin(1);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(path.c_str(), "modbus-sim", "--hosts", spec.c_str(), "--port", "1502", "--gen", "counter",
          "--size", "1024", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[512];
  bool ready = false;
  while (fgets(line, sizeof line, out)) {
    if (std::string_view(line).starts_with("ready")) {
      ready = true;
      break;
    }
  }
  // Keep draining so that the simulator never blocks on a full pipe.
  std::thread([out] {
    char l[512];
    while (fgets(l, sizeof l, out)) {
    }
    fclose(out);
  }).detach();
  return ready;
}

json Config(int devices, int hosts) {
  json tags = json::array();
  for (int i = 0; i < 20; ++i)
    tags.push_back({{"id", "h" + std::to_string(i)},
                    {"name", "h"},
                    {"area", 3},
                    {"offset", i},
                    {"dataType", "UInt16BE"}});
  for (int i = 0; i < 20; ++i)
    tags.push_back({{"id", "f" + std::to_string(i)},
                    {"name", "f"},
                    {"area", 4},
                    {"offset", 2 * i},
                    {"dataType", "FloatBE"},
                    {"fixed", 2}});
  for (int i = 0; i < 10; ++i)
    tags.push_back({{"id", "c" + std::to_string(i)},
                    {"name", "c"},
                    {"area", 1},
                    {"offset", i},
                    {"dataType", "Boolean"}});
  json list = json::array();
  const int per_host = devices / hosts;
  for (int d = 0; d < devices; ++d) {
    int h = d % hosts;
    list.push_back(
        {{"id", "d" + std::to_string(d)},
         {"uid", "u" + std::to_string(d)},
         {"device", {{"settings", {{"ip", HostAddr(h)}, {"unit", 1 + (d / hosts) % per_host}}}}}});
  }
  return json::array(
      {{{"id", "m1"},
        {"device", {{"tags", tags}, {"settings", {{"port", 1502}, {"interval", 1}, {"unit", 1}}}}},
        {"devices", list}}});
}

long StatusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

struct Result {
  double polls_per_s = 0, due_per_s = 0, p99_ms = 0, p50_ms = 0, cpu_per_million = 0;
  double second_median_ms = 0, second_worst_ms = 0, runs_per_s = 0;
  double rss_mb = 0, start_s = 0;
  long threads = 0;
  std::uint64_t errors = 0;
};
Result results[2];

void BM_Polling(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int hosts = static_cast<int>(state.range(1));
  int seconds = static_cast<int>(state.range(2));
  // Counted into a registry (as with metrics.listen set), or not at all.
  const bool counted = state.range(3) != 0;
  if (const char* s = std::getenv("BENCH_MODBUS_SECONDS"); s && devices > 1000)
    seconds = std::atoi(s);
  for (auto _ : state) {
    Sim sim;
    if (!StartSim(sim, hosts)) {
      state.SkipWithError("modbus-sim did not start");
      return;
    }
    Pin(0);
    CountingApp app;
    auto lateness = std::make_unique<Lateness>();
    auto seconds_worst = std::make_unique<SecondWorst>();
    services::ModbusDriverOptions o;
    o.frame_trace = false;
    auto registry = counted ? std::make_unique<metrics::Metrics>() : nullptr;
    o.metrics = registry.get();
    if (const char* t = std::getenv("BENCH_MODBUS_THREADS")) o.threads = std::atoi(t);
    o.settings = [] { return services::ConnectionSettings{5s, 0s}; };
    o.run_observer = [l = lateness.get(), w = seconds_worst.get()](std::chrono::nanoseconds late) {
      l->Add(late);
      w->Add(late);
    };
    auto drv = services::ModbusDriver::NewModbusDriver(std::move(o));
    auto doc = Config(devices, hosts).dump();
    auto t0 = std::chrono::steady_clock::now();
    if (!drv->Start(app, doc)) {
      state.SkipWithError("start failed");
      return;
    }
    double start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(2500ms);  // first polls and their connections settle
    lateness->on = true;
    auto p0 = app.points.load();
    auto v0 = app.values.load();
    auto e0 = app.errors.load();
    auto c0 = CpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    seconds_worst->origin_ns = w0.time_since_epoch().count();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto window = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    auto cpu = CpuSeconds() - c0;
    auto polls = app.points.load() - p0;
    auto values = app.values.load() - v0;
    lateness->on = false;
    seconds_worst->origin_ns = 0;
    Result r;
    r.polls_per_s = static_cast<double>(polls) / window;
    // Runs started in the window: unlike points, not blurred by how far the last second's polls
    // got before the window closed. Fewer than due means runs were skipped.
    r.runs_per_s = static_cast<double>(lateness->Count()) / window;
    r.due_per_s = devices;
    r.p99_ms = lateness->PercentileMs(0.99);
    r.p50_ms = lateness->PercentileMs(0.50);
    // Whole seconds only: the last one was cut short by the window's end.
    const auto whole = static_cast<std::size_t>(window) - 1;
    r.second_median_ms = seconds_worst->QuantileMs(whole, 0.5);
    r.second_worst_ms = seconds_worst->QuantileMs(whole, 1.0);
    if (std::getenv("BENCH_MODBUS_SERIES")) {
      std::fprintf(stderr, "latest start per second (ms):");
      for (std::size_t i = 0; i < whole; ++i)
        std::fprintf(stderr, " %.0f", static_cast<double>(seconds_worst->late_ns[i].load()) / 1e6);
      std::fprintf(stderr, "\n");
    }
    r.cpu_per_million = values ? cpu / (static_cast<double>(values) / 1e6) : 0;
    r.rss_mb = static_cast<double>(StatusField("VmRSS:")) / 1024.0;
    r.threads = StatusField("Threads:");
    r.start_s = start_s;
    r.errors = app.errors.load() - e0;
    (void)drv->Stop(app);
    drv.reset();
    if (!counted) results[devices > 1000 ? 1 : 0] = r;
    state.counters["polls_per_s"] = r.polls_per_s;
    state.counters["runs_per_s"] = r.runs_per_s;
    state.counters["due_per_s"] = r.due_per_s;
    state.counters["late_p50_ms"] = r.p50_ms;
    state.counters["late_p99_ms"] = r.p99_ms;
    state.counters["burst_med_ms"] = r.second_median_ms;
    state.counters["burst_max_ms"] = r.second_worst_ms;
    state.counters["cpu_s_per_Mvalues"] = r.cpu_per_million;
    state.counters["rss_MB"] = r.rss_mb;
    state.counters["threads"] = static_cast<double>(r.threads);
    state.counters["start_s"] = r.start_s;
    state.counters["errors"] = static_cast<double>(r.errors);
  }
}
BENCHMARK(BM_Polling)
    ->ArgNames({"devices", "hosts", "seconds", "metrics"})
    ->Args({1000, 200, 15, 0})
    ->Args({1000, 200, 15, 1})
    ->Args({10000, 2000, 60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& a = results[0];
  const auto& b = results[1];
  if (a.polls_per_s > 0 && b.polls_per_s > 0) {
    std::printf("\nlarge run / baseline: devices x10, hosts x10\n");
    std::printf("  polls achieved/due   %.4f vs %.4f\n", b.polls_per_s / b.due_per_s,
                a.polls_per_s / a.due_per_s);
    std::printf("  runs started/due     %.4f vs %.4f\n", b.runs_per_s / b.due_per_s,
                a.runs_per_s / a.due_per_s);
    std::printf("  late p99             %.0f ms vs %.0f ms\n", b.p99_ms, a.p99_ms);
    std::printf("  latest start of a second, median  %.0f ms vs %.0f ms\n", b.second_median_ms,
                a.second_median_ms);
    std::printf("  latest start of a second, worst   %.0f ms vs %.0f ms\n", b.second_worst_ms,
                a.second_worst_ms);
    std::printf("  cpu s per M values   %.3f vs %.3f (ratio %.2f)\n", b.cpu_per_million,
                a.cpu_per_million, b.cpu_per_million / a.cpu_per_million);
    std::printf("  threads              %ld vs %ld\n", b.threads, a.threads);
    std::printf("  rss                  %.0f MB vs %.0f MB\n", b.rss_mb, a.rss_mb);
  }
  return 0;
}
