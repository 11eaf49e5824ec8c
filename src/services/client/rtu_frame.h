// Modbus RTU framing carried over TCP, as serial-to-Ethernet gateways pass it: no MBAP header,
// the frame (ADU) is unit id (1), PDU, CRC-16/Modbus (2, least significant byte first).
//
// There is no transaction id and no length field: a reply can only be framed by knowing the
// request it answers (function code, and the byte count of reads). Requests on one connection
// must therefore be strictly one at a time, and after a time-out or a frame that does not check
// the stream is out of step and has to be started over on a new connection.
//
// Unit 0 is broadcast on a serial bus: every device acts on it and none answers.
//
// Pure functions over byte spans like frame.h: no I/O, no logging; parsers never read outside
// the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "services/client/frame.h"

namespace services {

// How a host's requests are framed on its TCP connection.
enum class Framing : std::uint8_t { Tcp, RtuOverTcp };
// "tcp", "rtuovertcp". Inline: configuration code uses them without linking the client.
constexpr std::string_view FramingName(Framing f) noexcept {
  return f == Framing::RtuOverTcp ? "rtuovertcp" : "tcp";
}
// The device setting's text: "tcp" or "rtuovertcp" exactly; empty (not set) is "tcp".
constexpr std::optional<Framing> ParseFraming(std::string_view text) noexcept {
  if (text.empty() || text == "tcp") return Framing::Tcp;
  if (text == "rtuovertcp") return Framing::RtuOverTcp;
  return std::nullopt;
}

inline constexpr std::uint8_t kBroadcastUnit = 0;
// unit + largest PDU + CRC
inline constexpr std::size_t kMaxRtuAduSize = 1 + kMaxPduSize + 2;  // 256
// The largest byte count a read reply can carry (125 registers, or 2000 bits).
inline constexpr std::size_t kMaxReadByteCount = 250;

// CRC-16/Modbus (polynomial 0xA001 reflected, initial 0xFFFF) of `bytes`.
std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) noexcept;

// Appends the RTU ADU of `req` for `unit` to `out`.
void EncodeRtuRequest(const Request& req, std::uint8_t unit, std::vector<std::uint8_t>& out);

// How much of the reply to `req` the bytes at the start of `buf` hold, decided from the
// function code (exception: 5 bytes; write: 8) and, for reads, the byte count (5 + count).
// Invalid when the function code is neither the request's nor its exception, or when a byte
// count exceeds what any read reply carries: the rest of the stream cannot be framed.
FrameSize CheckRtuFrameSize(const Request& req, std::span<const std::uint8_t> buf);

// Checks a complete RTU reply against the request and returns its data as ParseReply does.
// A CRC that does not match is Malformed (the bytes are not what the device sent); a unit id
// other than the request's is Mismatch.
std::expected<std::vector<std::uint8_t>, client::Error> ParseRtuReply(
    const Request& req, std::uint8_t unit, std::span<const std::uint8_t> frame);

// ---- Device side (simulator, test peers) ----

// Size of the RTU request frame at the start of `buf` (reads 8 bytes, writes 9 + byte count);
// functions this client never sends are Invalid.
FrameSize CheckRtuRequestSize(std::span<const std::uint8_t> buf);
// The MBAP frame carrying the same unit and PDU as the RTU frame `rtu` (transaction 0), for
// ParseRequest; nothing when the CRC does not match or the frame is too short.
std::optional<std::vector<std::uint8_t>> RtuToMbap(std::span<const std::uint8_t> rtu);
// The RTU frame carrying the same unit and PDU as the MBAP frame `mbap` (EncodeReply's output).
std::vector<std::uint8_t> MbapToRtu(std::span<const std::uint8_t> mbap);

}  // namespace services
