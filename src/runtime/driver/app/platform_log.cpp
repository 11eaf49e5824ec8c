#include <ctime>

#include "runtime/conditioning/json_writer.h"
#include "runtime/driver/app/app.h"

namespace driver::app {

namespace json = conditioning::json;

namespace {

// Local time as 2020-09-01 08:05:03 (no zone).
std::string LocalStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void App::sendLog(std::string_view topic_prefix, std::string_view uid, bool with_uid,
                  const Value& message) {
  // Members in name order: message, time, uid.
  std::string body = "{\"message\":";
  if (!json::AppendValue(body, message)) return;  // no JSON form: the record is dropped
  body += ",\"time\":";
  json::AppendString(body, LocalStamp());
  if (with_uid) {
    body += ",\"uid\":";
    json::AppendString(body, uid);
  }
  body += '}';
  std::string topic(topic_prefix);
  topic += uid;
  // A record that cannot be sent is lost; the platform log has no other way out.
  (void)sink_->Mqtt(topic, body);
}

void App::LogDebug(std::string_view uid, const Value& message) {
  sendLog("logs/debug/", uid, true, message);
}
void App::LogInfo(std::string_view uid, const Value& message) {
  sendLog("logs/info/", uid, true, message);
}
void App::LogWarn(std::string_view uid, const Value& message) {
  sendLog("logs/warn/", uid, true, message);
}
void App::LogError(std::string_view uid, const Value& message) {
  sendLog("logs/error/", uid, true, message);
}
void App::Log(std::string_view topic, const Value& message) {
  sendLog("logs/", topic, false, message);
}

}  // namespace driver::app
