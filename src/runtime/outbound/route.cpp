/*
 * Builds the routes of records and log records from the broker and the device uid, and tells
 * whether a broker can ever take a record. The MQTT check is the MQTT client's own; the AMQP check
 * is only the routing key's length.
 */
#include "runtime/outbound/route.h"

#include "runtime/conn/mqtt/mqtt.h"

namespace outbound {

namespace {
// AMQP carries a routing key as a short string, whose length fits in one byte.
constexpr std::size_t kAmqpMaxShortString = 255;
}  // namespace

Broker BrokerOf(std::string_view send_method) {
  // Only the exact text "rabbit" selects AMQP; an empty or misspelt value falls to MQTT.
  return send_method == "rabbit" ? Broker::Amqp : Broker::Mqtt;
}

std::string_view Name(Broker b) {
  return b == Broker::Amqp ? "rabbit" : "mqtt";
}

void AppendRecordKey(std::string& out, Broker b, std::string_view uid) {
  out += b == Broker::Amqp ? "data." : "data/";
  out += uid;
}

std::string RecordKey(Broker b, std::string_view uid) {
  std::string key;
  AppendRecordKey(key, b, uid);
  return key;
}

driver::Status CheckRecord(Broker b, std::string_view key, std::size_t body_size) {
  if (b == Broker::Mqtt) return mqtt::CheckPublish(key, body_size);
  if (key.size() > kAmqpMaxShortString)
    return std::unexpected("routing key of " + std::to_string(key.size()) +
                           " bytes, more than 255");
  return {};
}

std::string_view LogPrefix(driver::LogLevel level) {
  switch (level) {
    case driver::LogLevel::Debug:
      return "logs/debug/";
    case driver::LogLevel::Info:
      return "logs/info/";
    case driver::LogLevel::Warn:
      return "logs/warn/";
    case driver::LogLevel::Error:
      return "logs/error/";
  }
  // Reached only by a value outside the four levels, such as an integer cast to the enum.
  return kRuntimeLogPrefix;
}

}  // namespace outbound
