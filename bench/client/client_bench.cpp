// Modbus TCP client throughput over loopback against modbus-sim.
//
// Side by side in one run:
//   - libmodbus's blocking client, one connection, "read 10 holding registers" in a loop;
//   - our handler doing the same on one connection, its io_context run by the benchmark thread
//     (with and without a request time-out);
//   - our handler with RTU framing over TCP (modbus-sim --framing rtuovertcp), beside plain TCP;
//   - our handlers on 1,000 connections (1,000 simulated hosts), io_context on two threads.
// The benchmark process is pinned to CPU 0 and the simulator to CPU 1 (when the machine has two
// or more), so client CPU time is measured apart from the device's. Figures per benchmark:
// requests per second (wall), client CPU microseconds per request (all threads of this
// process) and the simulator's CPU microseconds per request. The ratios asked of the client are
// printed at the end.
//
// Usage: bench_client [--benchmark_min_time=...]; MODBUS_SIM overrides the simulator's path.
#include <utility>

#include <modbus.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "services/client/handler.h"
#include "support/modbus_sim.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using services::HandlerOptions;
using services::ModbusHandler;

namespace {

constexpr int kConnections = 1000;

struct Figures {
  double rps = 0;         // requests per wall second
  double cpu_us = 0;      // client CPU per request
  double sim_cpu_us = 0;  // simulator CPU per request
  double user_us = 0;     // client user-space CPU per request
};
std::map<std::string, Figures> g_figures;

testsupport::ModbusSim* g_single = nullptr;  // one host
testsupport::ModbusSim* g_many = nullptr;    // kConnections hosts

double ProcessCpuSeconds(bool user_only = false) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double user =
      static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  if (user_only) return user;
  return user + static_cast<double>(ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

double ChildCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void PinTo(pid_t pid, int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

class Meter {
 public:
  explicit Meter(pid_t sim) : sim_(sim) {}
  void Start() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = ProcessCpuSeconds();
    user_ = ProcessCpuSeconds(true);
    sim_cpu_ = ChildCpuSeconds(sim_);
  }
  void Stop(benchmark::State& state, const std::string& name, double requests) {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    const double cpu = ProcessCpuSeconds() - cpu_;
    const double user = ProcessCpuSeconds(true) - user_;
    const double sim = ChildCpuSeconds(sim_) - sim_cpu_;
    Figures f{requests / wall, cpu / requests * 1e6, sim / requests * 1e6, user / requests * 1e6};
    state.counters["req_per_s"] = f.rps;
    state.counters["client_cpu_us_per_req"] = f.cpu_us;
    state.counters["client_user_us_per_req"] = f.user_us;
    state.counters["sim_cpu_us_per_req"] = f.sim_cpu_us;
    g_figures[name] = f;
  }

 private:
  pid_t sim_;
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0, user_ = 0, sim_cpu_ = 0;
};

std::pair<std::string, int> Split(const std::string& hp) {
  auto c = hp.rfind(':');
  return {hp.substr(0, c), std::stoi(hp.substr(c + 1))};
}

void BM_Libmodbus_OneConnection(benchmark::State& state) {
  auto [host, port] = Split(g_single->hosts()[0]);
  modbus_t* ctx = modbus_new_tcp(host.c_str(), port);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus connect failed");
    return;
  }
  std::uint16_t regs[10];
  Meter m(g_single->pid());
  std::int64_t n = 0;
  m.Start();
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
      state.SkipWithError("libmodbus read failed");
      break;
    }
    ++n;
  }
  m.Stop(state, "libmodbus", static_cast<double>(n));
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_Libmodbus_OneConnection)->MinTime(2.0);

testsupport::ModbusSim* g_single_rtu = nullptr;  // one host speaking RTU over TCP

void OursOneConnection(benchmark::State& state, std::chrono::milliseconds timeout,
                       const std::string& name,
                       services::Framing framing = services::Framing::Tcp) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);  // run_one must not find the context out of work
  HandlerOptions o;
  o.timeout = timeout;
  o.frame_trace = false;
  o.framing = framing;
  testsupport::ModbusSim* sim = framing == services::Framing::RtuOverTcp ? g_single_rtu : g_single;
  std::shared_ptr<ModbusHandler> h;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await ModbusHandler::NewModbusHandler(io.get_executor(), sim->hosts()[0], o);
        if (r) h = *r;
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  if (!h) {
    state.SkipWithError("connect failed");
    return;
  }
  Meter m(sim->pid());
  std::int64_t n = 0;
  bool failed = false;
  m.Start();
  // The request loop is one coroutine, as libmodbus's is one plain loop, spawned on the
  // handler's own strand as a driver would for the requests of one host.
  done = false;
  asio::co_spawn(
      h->executor(),
      [&]() -> asio::awaitable<void> {
        while (state.KeepRunning()) {
          auto r = co_await h->Read(1, 3, 0, 10);
          if (!r || r->size() != 20) {
            failed = true;
            break;
          }
          ++n;
        }
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  if (failed) state.SkipWithError("read failed");
  m.Stop(state, name, static_cast<double>(n));
}

void BM_Ours_OneConnection(benchmark::State& state) {
  OursOneConnection(state, 5s, "ours");
}
BENCHMARK(BM_Ours_OneConnection)->MinTime(2.0);

// The same requests framed as RTU over TCP (a serial gateway's framing), beside plain TCP.
void BM_Ours_OneConnection_Rtu(benchmark::State& state) {
  OursOneConnection(state, 5s, "ours_rtu", services::Framing::RtuOverTcp);
}
BENCHMARK(BM_Ours_OneConnection_Rtu)->MinTime(2.0);

void BM_Ours_OneConnection_NoTimeout(benchmark::State& state) {
  OursOneConnection(state, 0ms, "ours_no_timeout");
}
BENCHMARK(BM_Ours_OneConnection_NoTimeout)->MinTime(2.0);

// One iteration: every connection does kPerConnection reads, all concurrently.
void BM_Ours_1000Connections_TwoThreads(benchmark::State& state) {
  constexpr int kPerConnection = 20;
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread second([&] { io.run(); });
  HandlerOptions o;
  o.timeout = 5s;
  o.frame_trace = false;
  std::vector<std::shared_ptr<ModbusHandler>> hs(kConnections);
  {
    std::atomic<int> left{kConnections}, failed{0};
    for (int i = 0; i < kConnections; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto r =
                co_await ModbusHandler::NewModbusHandler(io.get_executor(), g_many->hosts()[i], o);
            if (r)
              hs[i] = *r;
            else
              ++failed;
            --left;
          },
          asio::detached);
    }
    while (left > 0) io.run_one();
    if (failed > 0) {
      state.SkipWithError("connect failed");
      work.reset();
      io.stop();
      second.join();
      return;
    }
  }
  Meter m(g_many->pid());
  std::int64_t n = 0;
  std::atomic<int> errors{0};
  m.Start();
  for (auto _ : state) {
    std::atomic<int> left{kConnections};
    for (int i = 0; i < kConnections; ++i) {
      asio::co_spawn(
          hs[i]->executor(),
          [&, i]() -> asio::awaitable<void> {
            for (int k = 0; k < kPerConnection; ++k) {
              auto r = co_await hs[i]->Read(1, 3, 0, 10);
              if (!r) ++errors;
            }
            --left;
          },
          asio::detached);
    }
    while (left > 0) io.run_one();
    n += kConnections * kPerConnection;
  }
  m.Stop(state, "ours_1000", static_cast<double>(n));
  if (errors > 0) state.SkipWithError("reads failed");
  hs.clear();
  work.reset();
  io.stop();
  second.join();
}
BENCHMARK(BM_Ours_1000Connections_TwoThreads)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("MODBUS_SIM");
  const std::string sim_path = env ? env : MODBUS_SIM_PATH;
  testsupport::ModbusSim single(sim_path, {"--hosts", "127.0.40.1", "--port", "0"});
  testsupport::ModbusSim many(sim_path, {"--hosts", "127.0.41.1-127.0.44.232", "--port", "0"});
  if (!single.ok() || !many.ok() || many.hosts().size() != kConnections) {
    std::fprintf(stderr, "modbus-sim did not start: %s %s\n", single.error().c_str(),
                 many.error().c_str());
    return 1;
  }
  testsupport::ModbusSim single_rtu(
      sim_path, {"--hosts", "127.0.40.2", "--port", "0", "--framing", "rtuovertcp"});
  if (!single_rtu.ok()) {
    std::fprintf(stderr, "modbus-sim (rtu) did not start: %s\n", single_rtu.error().c_str());
    return 1;
  }
  g_single = &single;
  g_single_rtu = &single_rtu;
  g_many = &many;
  PinTo(0, 0);
  PinTo(single.pid(), 1);
  PinTo(single_rtu.pid(), 1);
  PinTo(many.pid(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto get = [](const char* k) { return g_figures.count(k) ? g_figures[k] : Figures{}; };
  const Figures lib = get("libmodbus"), ours = get("ours"), nt = get("ours_no_timeout"),
                agg = get("ours_1000");
  std::printf("\n%-28s %10s %14s %14s %12s\n", "one connection / aggregate", "req/s",
              "client us/req", "(user part)", "sim us/req");
  for (auto [name, f] : {std::pair{"libmodbus (blocking)", lib},
                         {"ours, timeout 5s", ours},
                         {"ours, no timeout", nt},
                         {"ours, 1000 connections", agg}}) {
    std::printf("%-28s %10.0f %14.2f %14.2f %12.2f\n", name, f.rps, f.cpu_us, f.user_us,
                f.sim_cpu_us);
  }
  if (const Figures rtu = get("ours_rtu"); rtu.cpu_us > 0 && ours.cpu_us > 0) {
    // 10 registers a request: one value each.
    std::printf(
        "RTU over TCP, timeout 5s: %.0f req/s, client %.2f us/req = %.3f us/value; "
        "TCP %.3f us/value; CPU per value RTU / TCP: %.2f\n",
        rtu.rps, rtu.cpu_us, rtu.cpu_us / 10, ours.cpu_us / 10, rtu.cpu_us / ours.cpu_us);
  }
  if (lib.cpu_us > 0 && ours.cpu_us > 0) {
    std::printf("requests per client CPU-second, ours / libmodbus: %.2f (target >= 1)\n",
                lib.cpu_us / ours.cpu_us);
  }
  if (ours.rps > 0 && agg.rps > 0) {
    std::printf("aggregate req/s with %d connections / one connection: %.2f (target >= 5)\n",
                kConnections, agg.rps / ours.rps);
  }
  if (ours.cpu_us > 0 && agg.cpu_us > 0) {
    std::printf("requests per client CPU-second, 1000 connections / one connection: %.2f\n",
                ours.cpu_us / agg.cpu_us);
  }
  if (agg.sim_cpu_us > 0) {
    std::printf("modbus-sim requests per CPU-second (one core): %.0f (target >= 50000)\n",
                1e6 / agg.sim_cpu_us);
  }
  return 0;
}
