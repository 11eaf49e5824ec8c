#include <ctime>

#include "runtime/app/app.h"
#include "runtime/conditioning/json_writer.h"
#include "runtime/outbound/outbox.h"
#include "runtime/outbound/route.h"

namespace driver::app {

namespace json = conditioning::json;

namespace {

// Local time as 2020-09-01 08:05:03 (no zone). Every record of a second carries the same text,
// so a thread formats it once per second (localtime_r is not cheap).
std::string_view LocalStamp() {
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  thread_local std::size_t len = 0;
  const std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    last = t;
  }
  return {buf, len};
}

}  // namespace

// Members in name order: message, time, uid. False, with `out` as it was, when the message has
// no JSON form (the record is then dropped).
bool AppendLogBody(std::string& out, std::string_view uid, bool with_uid, const Value& message) {
  const std::size_t start = out.size();
  out += "{\"message\":";
  if (!json::AppendValue(out, message)) {
    out.resize(start);
    return false;
  }
  out += ",\"time\":";
  json::AppendString(out, LocalStamp());
  if (with_uid) {
    out += ",\"uid\":";
    json::AppendString(out, uid);
  }
  out += '}';
  return true;
}

std::optional<LogLevel> ParsePlatformLevel(std::string_view text) {
  logger::Level l{};
  if (!logger::ParseLevel(text, l)) return std::nullopt;
  switch (l) {
    case logger::Level::Trace:
    case logger::Level::Debug:
      return LogLevel::Debug;
    case logger::Level::Info:
      return LogLevel::Info;
    case logger::Level::Warn:
      return LogLevel::Warn;
    default:
      return LogLevel::Error;  // error, and the levels above it
  }
}

void App::sendLog(LogLevel level, std::string_view uid, const Value& message) {
  if (!LogsAt(level)) return;
  std::string body;
  if (!AppendLogBody(body, uid, true, message)) return;
  std::string topic(outbound::LogPrefix(level));
  topic += uid;
  // A record that cannot be sent is lost; the platform log has no other way out.
  (void)sink_->Mqtt(topic, body);
}

void App::LogDebug(std::string_view uid, const Value& message) {
  sendLog(LogLevel::Debug, uid, message);
}
void App::LogInfo(std::string_view uid, const Value& message) {
  sendLog(LogLevel::Info, uid, message);
}
void App::LogWarn(std::string_view uid, const Value& message) {
  sendLog(LogLevel::Warn, uid, message);
}
void App::LogError(std::string_view uid, const Value& message) {
  sendLog(LogLevel::Error, uid, message);
}
// Records on "logs/<topic>" belong to no level and are always published.
void App::Log(std::string_view topic, const Value& message) {
  std::string body;
  if (!AppendLogBody(body, topic, false, message)) return;
  (void)sink_->Mqtt(std::string(outbound::kRuntimeLogPrefix) + std::string(topic), body);
}

void App::DeferLog(Outbox& out, LogLevel level, std::string_view uid, const Value& message) {
  if (!LogsAt(level)) return;
  static_cast<outbound::BatchOutbox&>(out).AddLog(
      outbound::LogPrefix(level), uid,
      [&](std::string& text) { return AppendLogBody(text, uid, true, message); });
}

}  // namespace driver::app
