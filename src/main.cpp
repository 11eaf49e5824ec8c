// Process entry point: settings, version line, optional profiling endpoint, the application
// object, the Modbus driver, and then App::Start, which runs the process until a termination
// signal and never returns. The program reads no arguments.
#include <csignal>
#include <string_view>

#include "runtime/driver/app/app.h"
#include "runtime/driver/app/settings.h"
#include "runtime/logger/logger.h"
#include "runtime/profiler/pprof.h"
#include "services/modbus/modbus_driver.h"

namespace {

constexpr std::string_view VERSION = "v1.0.3";
constexpr std::uint16_t kProfilingPort = 10002;

}  // namespace

int main() {
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Ends the process with "读取配置," and status 1 when no settings file can be read.
  settings::Init();

  logger::Plain(fmt::format("版本:  {}", VERSION));

  if (settings::Get().GetBool("pprof")) profiler::StartProfiling(kProfilingPort);

  auto app = driver::app::NewApp();

  services::ModbusDriverOptions opts;
  opts.frame_trace = settings::Get().GetBool("log.frameTrace");
  opts.split_refused = settings::Get().GetBool("driver.splitRefused");
  opts.settings = [] {
    const auto& s = settings::Get();
    return services::ConnectionSettings{services::LimitFromSeconds(s.GetInt("driver.timeout")),
                                        services::LimitFromSeconds(s.GetInt("driver.idle"))};
  };
  auto modbus = services::ModbusDriver::NewModbusDriver(std::move(opts));

  app->Start(*modbus, {});
}
