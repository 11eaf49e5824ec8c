// Where a message leaves the process: decided once, from the settings and the device uid.
//
// The broker is read once at start (`driver.sendMethod`: exactly "rabbit" is AMQP, anything else
// MQTT) and kept as a `Broker`. A record (one device's poll) goes to
//   MQTT: topic "data/<uid>", QoS 0 (QoS 1 through store-and-forward), not retained;
//   AMQP: exchange "data", routing key "data.<uid>".
// A platform log record always goes over MQTT, to "logs/<level>/<uid>" (or "logs/<topic>" for
// the runtime's own, which belong to no level).
//
// CheckRecord says, without encoding anything, whether the broker can ever take a record: an
// MQTT topic it refuses (empty, a wildcard, a NUL byte, not UTF-8, over 65535 bytes) or a packet
// over MQTT's limit; an AMQP routing key over 255 bytes. The error is the text the caller
// reports for that record. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/driver/driver.h"

namespace outbound {

enum class Broker { Mqtt, Amqp };

// `driver.sendMethod` as the driver means it.
Broker BrokerOf(std::string_view send_method);
std::string_view Name(Broker b);  // "mqtt" or "rabbit", as in the metrics' transport label

inline constexpr std::string_view kRecordExchange = "data";

// "data/<uid>" or "data.<uid>", appended to `out`.
void AppendRecordKey(std::string& out, Broker b, std::string_view uid);
std::string RecordKey(Broker b, std::string_view uid);

// Success when the broker can take a record of `uid` with a body of `body_size` bytes.
driver::Status CheckRecord(Broker b, std::string_view key, std::size_t body_size);

// The topic prefix of a platform log record of `level`: "logs/debug/" ... "logs/error/".
std::string_view LogPrefix(driver::LogLevel level);
inline constexpr std::string_view kRuntimeLogPrefix = "logs/";

}  // namespace outbound
