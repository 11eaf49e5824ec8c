// ModbusDriver: the acquisition driver the runtime runs. It implements driver::Driver and reaches
// the runtime only through the driver::App handed to each call.
//
// What it owns
// ------------
//  - a small fixed number of I/O threads (2 by default), each running an io_context of its own,
//    created by NewModbusDriver and joined by the destructor. Every device connection, every
//    host's runner (the coroutine that makes the reads of its devices' polls) and every
//    connection attempt is a coroutine on them; no thread exists per device or per host. Each
//    host is dealt to one of them at start, and its connection and its devices' polls run there.
//  - a Scheduler ("@every <interval>s" jobs, one per device; see scheduler.h), created and
//    started by NewModbusDriver, halted by Stop.
//  - the current start ("session"): the device table (device id -> effective device, immutable
//    once built; devices that inherit their model's commands share one list of them), the host set,
//    the connection table (host key -> ModbusHandler), the start's supervision task and the ids of
//    the jobs it registered.
//
// Lifecycle
// ---------
//  Start(app, config)  decodes the configuration document, then replaces whatever an earlier
//                      start left running (its jobs removed, its supervision ended, each of its
//                      connections and connection attempts aborted at once: a request in
//                      progress, endless with no time limit, ends with an error, a poll of the
//                      replaced start publishes no point, and the start is freed as soon as its
//                      last poll or command has unwound), derives every device, connects to
//                      every host in parallel (returning once every attempt has finished), starts
//                      the supervision task (every `supervision_period` it connects the hosts that
//                      have no connection yet) and registers one polling job per device. What
//                      the configuration accepts but will get wrong (config_check.h) goes to
//                      the local log at warn level, once per start, after the devices are
//                      derived. A document that does not decode changes nothing.
//  Reload(app, config) tears the current start down first, then Start; so after a reload with
//                      an undecodable document nothing is polled until the next good reload.
//  Run(app, id, cmd)   executes a write command on a device of the current start.
//  Stop(app)           halts the scheduler (a poll in progress is not waited for) and aborts
//                      every connection of the current start and of a start being built, so
//                      that nothing stays blocked on a device; later requests fail at once.
//                      Tables stay until the driver is destroyed. Never blocks on I/O.
//  Debug / Schema      do nothing (no result, no error / the empty text).
//
// Threads
// -------
// Start, Reload, Run, Debug and Schema are called by the runtime's tasks, one at a time (never
// from one of the driver's own I/O threads: Start, Reload and Run block until their network
// work on the I/O threads has finished). Stop may also be called from another thread while one
// of them is in progress (the runtime's shutdown does so when that call is stuck on a silent
// device): it only stops the scheduler and aborts connections, which ends the stuck call with an
// error; a Start still under way keeps no connection. Polls run on the I/O threads and publish
// through the App of the start that registered them, in batches: what the polls of one I/O
// thread defer during a turn of its loop (DeferPoints, DeferLog) goes out in one App::Flush at
// the end of the turn, and each poll goes on only once the flush has sent its messages.
// Run always sees a whole device table, the old one or the new one; a connection attempt of a
// superseded start closes its connection instead of entering any table. The App must outlive
// the driver object.
//
// Requests to one host are serialised by its ModbusHandler; a poll and a command to the same
// host queue behind each other, a slow or dead host delays only its own devices.
#pragma once

#include <utility>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/driver.h"
#include "services/client/limits.h"
#include "services/modbus/scheduler.h"

namespace models {
struct Model;
}
namespace metrics {
class Metrics;
}

namespace services {

struct Session;
class DtuListener;

// Connection settings read at every start (driver.timeout and driver.idle of the settings,
// configured in whole seconds, converted with LimitFromSeconds; 0 = no limit / never, and so is
// anything of 100 years or more).
struct ConnectionSettings {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds idle{0};
  // Auto-demotion of units that do not answer (driver.demoteAfter, driver.demoteSeconds; see
  // demotion.h): polls in a row failed by a time-out or a gateway exception (0x0A, 0x0B) before a
  // device is left out, 0 = never; and for how many seconds (scheduling seconds, see
  // ModbusDriverOptions::second). Negative values count as 0; a period below 1 s as 1 s.
  int demote_after = 3;
  int demote_seconds = 30;
};

struct ModbusDriverOptions {
  // Reads driver.timeout, driver.idle, driver.demoteAfter and driver.demoteSeconds; called once
  // per Start on the caller's thread. Unset: no time limits, demotion as ConnectionSettings'
  // defaults. The entry point plugs the runtime's settings store in here.
  std::function<ConnectionSettings()> settings;
  // Pause between two passes of a start's supervision task (30 s; tests shorten it).
  std::chrono::milliseconds supervision_period = std::chrono::seconds(30);
  // Length of one scheduling second (1 s; tests shorten it so that "@every 10s" is quick). The
  // demotion period is counted in it too.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // I/O threads of the driver, one io_context each.
  int threads = 2;
  // Frame trace of the device connections (log.frameTrace) and where it goes.
  bool frame_trace = true;
  std::FILE* trace_out = stdout;
  // A merged read that the device refuses as a whole (exception 02, 03 or 04) is split down to
  // the reads it serves, and the device is polled that way from then on (driver.splitRefused).
  // Off: every read exactly as planned.
  bool split_refused = true;
  // Called when a poll starts, with how late it starts against its due time (benchmarks).
  Scheduler::RunObserver run_observer;
  // The dial-in DTU listener (dtu.* settings, read at process start; see dtu_link.h), started by
  // NewModbusDriver on the driver's I/O threads when `dtu.listen` is not empty and kept for the
  // driver's life: a reload keeps its links. A listener that cannot be started is logged and
  // the DTU devices then fail as not connected. Devices with a `dtu` setting share the link of
  // their id like devices sharing a host (serialised, dead-unit demotion included); each start
  // makes its DTU ids the ones registrations are matched against.
  struct Dtu {
    std::string listen;  // empty: no listener
    std::string register_mode = "connect";
    std::string heartbeat;  // text or "hex:.."
    std::int64_t register_timeout_s = 10;
    std::int64_t idle_timeout_s = 300;
    std::int64_t max_connections = 10000;
    std::chrono::milliseconds quiet = std::chrono::milliseconds(300);
  } dtu;
  // Where each start's devices and hosts are counted: the driver registers the Modbus layer's
  // families there when it is made (services/metrics/modbus_metrics.h); series are resolved at the
  // start, removed with the last start that has them. Null: nothing is counted. Must outlive
  // the driver.
  metrics::Metrics* metrics = nullptr;
};

class ModbusDriver final : public driver::Driver {
 public:
  // Creates the I/O threads and the running scheduler; tables empty.
  static std::unique_ptr<ModbusDriver> NewModbusDriver(ModbusDriverOptions opts = {});
  ~ModbusDriver() override;
  ModbusDriver(const ModbusDriver&) = delete;
  ModbusDriver& operator=(const ModbusDriver&) = delete;

  std::expected<driver::Value, std::string> Debug(driver::App& app, std::string_view data) override;
  driver::Status Reload(driver::App& app, std::string_view config) override;
  std::expected<driver::Value, std::string> Run(driver::App& app, std::string_view device_id,
                                                std::string_view command) override;
  std::expected<std::string, std::string> Schema(driver::App& app) override;
  driver::Status Start(driver::App& app, std::string_view config) override;
  driver::Status Stop(driver::App& app) override;

  struct Impl;
  // The DTU listener, null when none runs (tests).
  std::shared_ptr<DtuListener> dtu_listener() const;

 private:
  explicit ModbusDriver(ModbusDriverOptions opts);

  // The steps of Start, in order, on the calling (control) thread.
  // A new start on the driver's I/O threads with this start's connection settings, registered
  // as the start being built (so that Stop reaches it); after a Stop it keeps no connection.
  std::shared_ptr<Session> NewSession(driver::App& app);
  // Derives every device of the decoded document into the start's device and host tables,
  // planning each distinct data-point table once; a device that does not derive is logged and
  // left out.
  void AddDevices(Session& s, const std::vector<models::Model>& models);
  // Connects every host in parallel and returns once every attempt has finished; then starts
  // the supervision task (supervise.h) and the host runners.
  void ConnectHosts(const std::shared_ptr<Session>& s);
  // One polling job per device, host by host; a job the scheduler refuses is logged.
  void RegisterJobs(const std::shared_ptr<Session>& s);

  std::unique_ptr<Impl> impl_;
};

}  // namespace services
