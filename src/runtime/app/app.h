// The runtime's application object: implements driver::App for an acquisition driver.
//
// NewApp builds it once at start-up from the settings (see settings.h): it checks driver.id and
// driver.name, builds the application logger from log.level, connects to the MQTT broker (always:
// the platform log channel uses it) and, when driver.sendMethod is exactly "rabbit", to the AMQP
// broker. Any failure there ends the process (status 2 for the missing identity, 1 for a broker);
// nothing is retried. The object then lives until the process exits.
//
// Publishing and the platform log reach the brokers through a Sink (runtime/outbound), so that
// everything above the wire can be exercised without brokers: NewApp installs the broker sink
// over the real connections, tests hand App a recording one.
//
// Threads: WritePoints, the Log* operations, Log and GetLogger may be called from any thread,
// concurrently; they share only the sink (whose connections serialise their own frames) and the
// logger (which writes whole lines under its lock). Start runs on the main thread and never
// returns; it and its tasks own the control-channel members below.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/driver.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbound/route.h"
#include "runtime/outbound/sink.h"

namespace websocket {
class Conn;
}
namespace api {
class Client;
}

namespace driver {

// "0-9a-zA-Z" characters chosen uniformly by a generator seeded with the current time in
// nanoseconds; identifies this process instance to the platform (not a secret).
std::string GetRandomString(int n);

namespace app {

// Where records leave the process (outbound/sink.h).
using Sink = outbound::Sink;

// The settings the application object keeps.
struct Config {
  std::string host;
  std::int64_t port = 0;
  std::string ak;
  std::string sk;
  std::string driverId;
  std::string driverName;
  std::string distributed;
  // driver.sendMethod, read once: exactly "rabbit" sends records over AMQP.
  outbound::Broker broker = outbound::Broker::Mqtt;
  // log.platformLevel: the lowest level of platform log records that are published.
  LogLevel platformLevel = LogLevel::Debug;
};

// The platform log level a log.platformLevel text names: the names log.level takes, in any letter
// case ("trace" counts as debug; "fatal" and "panic" as error); nullopt for any other text.
std::optional<LogLevel> ParsePlatformLevel(std::string_view text);

// The body of a platform log record, appended to `out`; false, leaving `out` as it was, when the
// message has no JSON form.
bool AppendLogBody(std::string& out, std::string_view uid, bool with_uid, const Value& message);

class App final : public driver::App {
 public:
  App(Config cfg, std::shared_ptr<logger::Logger> log, std::unique_ptr<Sink> sink);
  ~App() override;

  // ---- driver::App ----------------------------------------------------------------------
  logger::Logger& GetLogger() override { return *log_; }
  void LogDebug(std::string_view uid, const Value& message) override;
  void LogError(std::string_view uid, const Value& message) override;
  void LogInfo(std::string_view uid, const Value& message) override;
  void LogWarn(std::string_view uid, const Value& message) override;
  [[noreturn]] void Start(Driver& driver, const std::vector<Handler*>& handlers) override;
  Status WritePoints(Point point) override;
  bool LogsAt(LogLevel level) const override { return level >= cfg_.platformLevel; }
  std::unique_ptr<Outbox> NewOutbox() override;
  void DeferLog(Outbox& out, LogLevel level, std::string_view uid, const Value& message) override;
  std::expected<std::size_t, std::string> DeferPoints(Outbox& out, Point point) override;
  void Flush(Outbox& out, std::vector<Status>& results) override;
  // Records over AMQP: a batch returns once the broker has acked them (or their frames are
  // written, without confirms). MQTT, and the platform log records, are only written.
  bool FlushWaitsForBroker(const Outbox& out) const override;

  // Platform log record without uid, on "logs/" + topic.
  void Log(std::string_view topic, const Value& message);

  const Config& config() const { return cfg_; }
  // Where records sent and the control channel's state are counted; null (the default): not
  // counted. Set before Start; the Metrics must outlive the App.
  void SetMetrics(metrics::Metrics* m) { metrics_ = m; }
  const std::string& serviceId() const { return serviceId_; }

 private:
  friend struct ControlChannel;  // the control channel's tasks (control.cpp)
  friend std::unique_ptr<App> NewApp(metrics::Metrics* metrics);

  // A LogDebug/Info/Warn/Error record, sent now.
  void sendLog(LogLevel level, std::string_view uid, const Value& message);
  // Closes the connections at shutdown: the control connection, then the brokers.
  void stop();

  std::shared_ptr<logger::Logger> log_;
  Config cfg_;
  std::unique_ptr<Sink> sink_;
  metrics::Metrics* metrics_ = nullptr;

  // Control channel state (owned by Start and its tasks).
  std::shared_ptr<websocket::Conn> ws_;  // replaced and closed under wsMu_
  std::mutex wsMu_;
  // Set by stop() under wsMu_: from then on no control connection is dialled or kept.
  bool wsClosed_ = false;
  std::shared_ptr<api::Client> api_;  // REST client of the platform
  std::mutex driverMu_;               // held around every call into the Driver
  std::string driverId_;
  std::string serviceId_;
  std::string driverName_;
  std::string distributed_;
  std::string host_;
  std::int64_t port_ = 0;
};

// Builds the application object from the process settings; ends the process on failure.
// `metrics`, when given, also counts the MQTT connection's state and dropped messages.
std::unique_ptr<App> NewApp(metrics::Metrics* metrics = nullptr);

}  // namespace app
}  // namespace driver
