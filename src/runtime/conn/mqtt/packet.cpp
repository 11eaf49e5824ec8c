/*
 * Builds and checks the raw bytes of QoS 0 MQTT 3.1.1 PUBLISH packets. CheckTopic and CheckPublish
 * reject what cannot be sent, and EncodePublish runs them before writing any byte. WholePublishes
 * vets a caller's buffer of such packets, and PacketLength walks one.
 */
#include "runtime/conn/mqtt/packet.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fmt/format.h>

#include "runtime/conn/mqtt/mqtt.h"

namespace mqtt {

// Checks run in order and only the first failure is named, so a topic that is both empty-free and
// too long reports only its length.
driver::Status CheckTopic(std::string_view topic) {
  std::string_view why;
  if (topic.empty())
    why = "empty";
  else if (topic.size() > 65535)
    why = "longer than 65535 bytes";
  else if (topic.find('\0') != std::string_view::npos)
    why = "holds a NUL byte";
  else if (topic.find_first_of("+#") != std::string_view::npos)
    why = "holds a wildcard";
  else if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) !=
           MOSQ_ERR_SUCCESS)
    why = "is not valid UTF-8";
  if (why.empty()) return {};
  // Up to 256 bytes are echoed, with control, non-ASCII, quote and backslash bytes escaped as
  // \xNN, so a bad topic cannot break the quoted error line.
  std::string shown;
  for (unsigned char c : topic.substr(0, 256)) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
      shown += fmt::format("\\x{:02x}", c);
    else
      shown += static_cast<char>(c);
  }
  if (topic.size() > 256) shown += "...";
  return std::unexpected(fmt::format("mqtt: topic \"{}\" {}, not published", shown, why));
}

// Fixed header, remaining length, topic, no packet identifier at QoS 0, payload (MQTT 3.1.1,
// 3.3).
driver::Status CheckPublish(std::string_view topic, std::size_t payload_size) {
  if (auto t = CheckTopic(topic); !t) return t;
  // The payload is tested alone first, so the sum below cannot overflow size_t.
  if (payload_size > MQTT_MAX_PAYLOAD || 2 + topic.size() + payload_size > MQTT_MAX_PAYLOAD)
    return std::unexpected(std::string(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE)));
  return {};
}

driver::Status EncodePublish(std::string& out, std::string_view topic, std::string_view payload,
                             bool retained) {
  if (auto ok = CheckPublish(topic, payload.size()); !ok) return ok;
  const std::size_t remaining = 2 + topic.size() + payload.size();
  // At most 7 bytes are used: type, 4 length digits, 2 topic-length bytes.
  char head[8];
  std::size_t n = 0;
  head[n++] = static_cast<char>(retained ? 0x31 : 0x30);
  std::size_t left = remaining;
  // Variable-length remaining length, 7 bits per byte, low first. For 300, the bytes are 0xAC (44
  // with the continuation bit) then 0x02.
  do {
    auto digit = static_cast<unsigned char>(left % 128);
    left /= 128;
    if (left > 0) digit |= 0x80;
    head[n++] = static_cast<char>(digit);
  } while (left > 0);
  head[n++] = static_cast<char>(topic.size() >> 8);
  head[n++] = static_cast<char>(topic.size() & 0xff);
  out.reserve(out.size() + n + remaining);
  out.append(head, n);
  out.append(topic);
  out.append(payload);
  return {};
}

driver::Status AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  return EncodePublish(out, topic, payload, false);
}

bool WholePublishes(std::string_view packets) {
  while (!packets.empty()) {
    if (packets.size() < 2) return false;
    const auto head = static_cast<unsigned char>(packets[0]);
    // Mask 0xf6 drops the DUP and RETAIN bits, so both QoS bits must be zero.
    if ((head & 0xf6) != 0x30) return false;  // PUBLISH, QoS 0 (DUP and RETAIN may vary)
    std::size_t remaining = 0;
    std::size_t i = 1;
    for (int shift = 0;; shift += 7) {
      // More than 4 length digits is malformed.
      if (i >= packets.size() || shift > 21) return false;
      const auto digit = static_cast<unsigned char>(packets[i++]);
      remaining |= static_cast<std::size_t>(digit & 0x7f) << shift;
      if ((digit & 0x80) == 0) break;
    }
    // Needs the 2-byte topic length and the whole body in the buffer.
    if (remaining < 2 || packets.size() - i < remaining) return false;
    const std::size_t topic_len =
        (static_cast<unsigned char>(packets[i]) << 8) | static_cast<unsigned char>(packets[i + 1]);
    if (remaining - 2 < topic_len) return false;
    packets.remove_prefix(i + remaining);
  }
  return true;
}

// Returns header plus body, 303 for a remaining length of 300. Expects a complete header and does
// no bounds checks, unlike WholePublishes.
std::size_t PacketLength(std::string_view packet) {
  std::size_t len = 0;
  std::size_t i = 1;
  for (int shift = 0;; shift += 7) {
    const auto d = static_cast<unsigned char>(packet[i++]);
    len |= static_cast<std::size_t>(d & 0x7f) << shift;
    if ((d & 0x80) == 0) break;
  }
  return i + len;
}

}  // namespace mqtt
