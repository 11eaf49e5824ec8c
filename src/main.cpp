// Process entry point: settings, version line, optional profiling endpoint, the application
// object, the Modbus driver, and then App::Start, which runs the process until a termination
// signal and never returns. The program reads no arguments.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string_view>

#include "runtime/app/app.h"
#include "runtime/app/settings.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/profiler/pprof.h"
#include "services/modbus/modbus_driver.h"

namespace {

constexpr std::string_view VERSION = "v1.0.3";
constexpr std::uint16_t kProfilingPort = 10002;

// An integer setting as an int; values beyond its range are held at its ends.
int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

int main() {
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Ends the process with "读取配置," and status 1 when no settings file can be read.
  settings::Init();

  logger::Plain(fmt::format("版本:  {}", VERSION));

  if (settings::Get().GetBool("pprof")) profiler::StartProfiling(kProfilingPort);

  // Metrics are served only when asked for (see metrics.h for why a bad address ends the process
  // and an address that cannot be bound does not).
  std::unique_ptr<metrics::Metrics> metrics;
  if (const auto listen = settings::Get().GetString("metrics.listen"); !listen.empty()) {
    if (auto addr = metrics::ParseListen(listen); !addr) logger::Default().Fatal(addr.error());
    auto served = metrics::Metrics::Serve(listen);
    if (served)
      metrics = std::move(*served);
    else
      logger::Default().Error(served.error() + ", metrics off");
  }

  auto app = driver::app::NewApp(metrics.get());

  services::ModbusDriverOptions opts;
  opts.frame_trace = settings::Get().GetBool("log.frameTrace");
  opts.split_refused = settings::Get().GetBool("driver.splitRefused");
  opts.metrics = metrics.get();
  // The DTU listener lives as long as the process: its settings are read once, here.
  opts.dtu.listen = settings::Get().GetString("dtu.listen");
  opts.dtu.register_mode = settings::Get().GetString("dtu.register");
  opts.dtu.heartbeat = settings::Get().GetString("dtu.heartbeat");
  opts.dtu.register_timeout_s = settings::Get().GetInt("dtu.registerTimeout");
  opts.dtu.idle_timeout_s = settings::Get().GetInt("dtu.idleTimeout");
  opts.dtu.max_connections = settings::Get().GetInt("dtu.maxConnections");
  opts.settings = [] {
    const auto& s = settings::Get();
    services::ConnectionSettings cs;
    cs.timeout = services::LimitFromSeconds(s.GetInt("driver.timeout"));
    cs.idle = services::LimitFromSeconds(s.GetInt("driver.idle"));
    cs.demote_after = ClampInt(s.GetInt("driver.demoteAfter"));
    cs.demote_seconds = ClampInt(s.GetInt("driver.demoteSeconds"));
    return cs;
  };
  auto modbus = services::ModbusDriver::NewModbusDriver(std::move(opts));

  app->Start(*modbus, {});
}
