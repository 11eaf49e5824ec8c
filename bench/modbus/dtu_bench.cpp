// 2,000 DTUs dialled in on one listener against the same devices dialled by the driver.
//
// modbus-sim plays 2,000 DTUs (--dtu, one --register each, units 1-2, RTU framing, heartbeat
// hex:FE every 30 s) that dial in to the driver's DTU listener; 4,000 devices (2 per DTU, one
// holding register each) are polled every second. The same 4,000 devices are then polled on
// 2,000 simulated hosts that the driver dials (127.0.1.1.., port 1502, RTU framing). For each,
// after a warm-up: the share of due records delivered in the window, the driver's CPU seconds
// per million values, and its RSS.
//
//   bench_dtu [--window SECONDS] [--warmup SECONDS]   (defaults 30 and 15)
//
// Not a test: figures for the notes. The simulator is pinned to CPU 1, the driver to CPU 0.
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "runtime/logger/logger.h"
#include "services/client/dtu_link.h"
#include "services/modbus/modbus_driver.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDtus = 2000;

class CountingApp final : public driver::App {
 public:
  CountingApp() : log_(logger::Level::Warn, stderr) {}
  logger::Logger& GetLogger() override { return log_; }
  void LogDebug(std::string_view, const driver::Value&) override {}
  void LogError(std::string_view, const driver::Value&) override { ++errors; }
  void LogInfo(std::string_view, const driver::Value&) override {}
  void LogWarn(std::string_view, const driver::Value&) override {}
  [[noreturn]] void Start(driver::Driver&, const std::vector<driver::Handler*>&) override {
    std::abort();
  }
  driver::Status WritePoints(driver::Point p) override {
    ++points;
    values += p.Fields.size();
    return {};
  }
  std::atomic<std::uint64_t> points{0}, values{0}, errors{0};

 private:
  logger::Logger log_;
};

// Takes the simulator path from BENCH_MODBUS_SIM if set; otherwise it strips the executable's name
// and then two more directory levels, so /a/b/c/bench_dtu gives /a/modbus-sim. If readlink fails,
// the path falls back to "/modbus-sim".
std::string SimPath() {
  if (const char* p = std::getenv("BENCH_MODBUS_SIM")) return p;
  char buf[4096];
  auto n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  auto dir = self.substr(0, self.rfind('/'));
  for (int i = 0; i < 2; ++i) dir = dir.substr(0, dir.rfind('/'));
  return dir + "/modbus-sim";
}

std::string HostAddr(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Forks the simulator pinned to CPU 1 with its stdout on a pipe, then blocks until it prints a
// line starting with "ready". A detached thread drains the rest so the child never stalls on a
// full pipe. Returns -1 only if the pipe cannot be made.
pid_t StartSim(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string path = SimPath();
  args.insert(args.begin(), "modbus-sim");
  pid_t pid = fork();
  if (pid == 0) {
    benchutil::Pin(1);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Only reached if execv fails; the parent's read loop then ends at EOF.
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[512];
  while (fgets(line, sizeof line, out))
    if (std::string_view(line).starts_with("ready")) break;
  std::thread([out] {
    char l[512];
    while (fgets(l, sizeof l, out)) {
    }
    fclose(out);
  }).detach();
  return pid;
}

// Sends SIGTERM and reaps the child; a pid from a failed StartSim is skipped.
void StopSim(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Returns the number after the first line starting with key, such as kB for "VmRSS:", or -1 if no
// line matches.
long StatusField(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// Builds one model with a single UInt16BE holding register polled every second, plus two devices
// per index. In DTU mode each device names the link "DTU<i>", matching the --register names the
// simulator registers; otherwise it names the host address, port and framing.
json Doc(bool dtu) {
  json devices = json::array();
  for (int i = 0; i < kDtus; ++i) {
    for (int u = 1; u <= 2; ++u) {
      json s = {{"unit", u}, {"interval", 1}};
      if (dtu) {
        s["dtu"] = "DTU" + std::to_string(i);
      } else {
        s["ip"] = HostAddr(i);
        s["port"] = 1502;
        s["framing"] = "rtuovertcp";
      }
      const auto id = std::to_string(i) + "-" + std::to_string(u);
      devices.push_back({{"id", "d" + id}, {"uid", "u" + id}, {"device", {{"settings", s}}}});
    }
  }
  return json::array(
      {{{"id", "m1"},
        {"device",
         {{"tags",
           json::array({{{"id", "h"}, {"area", 3}, {"offset", 0}, {"dataType", "UInt16BE"}}})},
          {"settings", {{"interval", 1}}}}},
        {"devices", devices}}});
}

struct Result {
  double share = 0, cpu_per_million = 0, rss_mb = 0;
  std::uint64_t errors = 0;
};

// Starts the driver, and in DTU mode the driver starts before the simulator so its listener port
// exists and the device ids are known before the DTUs dial. When the driver dials, the simulator
// starts first so its hosts are listening. Counters are sampled after the warm-up and again after
// the window.
Result Run(bool dtu, int warmup, int window) {
  CountingApp app;
  services::ModbusDriverOptions o;
  o.frame_trace = false;
  o.settings = [] { return services::ConnectionSettings{3s, 0ms, 3, 30}; };
  if (dtu) {
    // Port 0 lets the system choose the port, which is read back from dtu_listener() for --dtu.
    o.dtu.listen = "127.0.0.1:0";
    o.dtu.heartbeat = "hex:FE";
  }
  auto drv = services::ModbusDriver::NewModbusDriver(std::move(o));
  const auto doc = Doc(dtu).dump();
  pid_t sim;
  if (dtu) {
    (void)drv->Start(app, doc);  // the ids are known before the DTUs dial
    std::vector<std::string> args{
        "--dtu",       "127.0.0.1:" + std::to_string(drv->dtu_listener()->port()),
        "--units",     "1-2",
        "--gen",       "counter",
        "--size",      "16",
        "--heartbeat", "hex:FE",
        "--every",     "30"};
    for (int i = 0; i < kDtus; ++i) {
      args.push_back("--register");
      args.push_back("DTU" + std::to_string(i));
    }
    sim = StartSim(std::move(args));
  } else {
    sim = StartSim({"--hosts", "127.0.1.1-" + HostAddr(kDtus - 1), "--port", "1502", "--units",
                    "1-2", "--gen", "counter", "--size", "16", "--framing", "rtuovertcp"});
    (void)drv->Start(app, doc);
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const auto p0 = app.points.load();
  const auto v0 = app.values.load();
  const auto e0 = app.errors.load();
  const double c0 = benchutil::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Result r;
  // Two devices per DTU, each delivering one point per second: a 30 s window expects 2 x 2000 x 30
  // = 120,000 points.
  const double due = 2.0 * kDtus * secs;
  r.share = static_cast<double>(app.points.load() - p0) / due;
  const double values = static_cast<double>(app.values.load() - v0);
  // Process CPU over the window per million delivered field values, or 0 if none arrived.
  r.cpu_per_million = values > 0 ? (benchutil::CpuSeconds() - c0) / values * 1e6 : 0;
  // VmRSS is in kB, so dividing by 1024 gives MB.
  r.rss_mb = static_cast<double>(StatusField("VmRSS:")) / 1024.0;
  r.errors = app.errors.load() - e0;
  (void)drv->Stop(app);
  drv.reset();
  StopSim(sim);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 30, warmup = 15;
  // Reads options in pairs, so an option without a value is ignored, and a non-numeric value gives
  // 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--window") window = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--warmup") warmup = std::atoi(argv[i + 1]);
  }
  benchutil::Pin(0);
  std::printf("%-22s %10s %14s %8s %8s\n", "case", "delivered", "CPU-s/Mvalues", "RSS MB",
              "errors");
  // Runs the DTU case first and then the dialled-host case, each with a fresh driver; flushing
  // shows each row as soon as it is done.
  for (bool dtu : {true, false}) {
    const auto r = Run(dtu, warmup, window);
    std::printf("%-22s %9.1f%% %14.2f %8.1f %8llu\n",
                dtu ? "2000 DTUs dialled in" : "2000 hosts dialled", 100 * r.share,
                r.cpu_per_million, r.rss_mb, static_cast<unsigned long long>(r.errors));
    std::fflush(stdout);
  }
  return 0;
}
