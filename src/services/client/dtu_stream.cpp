/*
 * Matches bytes for a DTU link: it parses configured packets, decides which known DTU a new
 * connection belongs to, and runs the bounded receive buffer in which replies are found. Bytes
 * enter DtuStream through Feed. Take scans each offset with candidate for a complete reply to the
 * expected request. Bytes ahead of a reply, and those removed by Clear, DiscardIdle or buffer
 * overflow, go through drop. drop counts heartbeat and registration packets and junk, and keeps
 * the junk-run counter that garbage() reads; a matched reply resets that counter.
 */
#include "services/client/dtu_stream.h"

#include <algorithm>

namespace services {
namespace {

// Returns -1 for any character that is not a hex digit, so a caller can reject the whole packet.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty packet never matches; without this, the heartbeat-skipping loops would never advance
// past an empty heartbeat.
bool StartsWith(std::span<const std::uint8_t> buf, std::size_t at, std::string_view packet) {
  if (packet.empty() || buf.size() - at < packet.size()) return false;
  return std::equal(packet.begin(), packet.end(), buf.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The bytes from `at` to the end are a proper start of `packet`.
bool IsPrefixOf(std::span<const std::uint8_t> buf, std::size_t at, std::string_view packet) {
  // Only the tail up to the end of the buffer is compared, so this is true only for a packet cut
  // off at the end; a whole copy (n equal to the size) returns false.
  const std::size_t n = buf.size() - at;
  if (n == 0 || n >= packet.size()) return false;
  return std::equal(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end(), packet.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Data bytes a read reply must carry, for example 10 coils give (10+7)/8 = 2 and 3 registers give
// 6; writes carry none.
std::size_t ExpectedByteCount(const Request& r) {
  switch (r.function) {
    case FunctionCode::ReadCoils:
    case FunctionCode::ReadDiscreteInputs:
      return (r.quantity + 7u) / 8u;
    case FunctionCode::ReadHoldingRegisters:
    case FunctionCode::ReadInputRegisters:
      return std::size_t{2} * r.quantity;
    default:
      return 0;
  }
}

// Function codes 0x01 to 0x04 are the reads; any higher code takes the write-echo path in
// candidate.
bool IsRead(const Request& r) {
  return static_cast<std::uint8_t>(r.function) <= 0x04;
}

}  // namespace

// Matching is exact and case-sensitive.
std::expected<DtuRegisterMode, std::string> ParseDtuRegisterMode(std::string_view text) {
  if (text == "connect") return DtuRegisterMode::Connect;
  if (text == "both") return DtuRegisterMode::Both;
  return std::unexpected("'" + std::string(text) + "' is neither 'connect' nor 'both'");
}

// Plain text keeps its bytes as they are; "hex:4142" gives the two bytes "AB".
std::expected<std::string, std::string> ParseDtuPacket(std::string_view text) {
  std::string out;
  if (text.starts_with("hex:")) {
    const std::string_view digits = text.substr(4);
    // The digits come in pairs, so an odd count would leave half a byte.
    if (digits.empty() || digits.size() % 2 != 0) {
      return std::unexpected("'" + std::string(text) + "' needs pairs of hex digits after 'hex:'");
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int hi = HexDigit(digits[i]);
      const int lo = HexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) {
        return std::unexpected("'" + std::string(text) + "' has a character that is not hex");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
  } else {
    out.assign(text);
  }
  // The length limit applies to both forms, after hex decoding.
  if (out.size() > kMaxDtuRegistration) {
    return std::unexpected("packet of " + std::to_string(out.size()) + " bytes is longer than " +
                           std::to_string(kMaxDtuRegistration));
  }
  return out;
}

std::string EscapeDtuId(std::string_view bytes, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Only the first `max` bytes are rendered; with max 2, "abc" gives "ab...".
  const std::size_t n = std::min(bytes.size(), max);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is doubled so that a literal "\x" in the data cannot be confused with an
    // escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  if (bytes.size() > n) out += "...";
  return out;
}

DtuRegistration MatchDtuRegistration(std::span<const std::uint8_t> buf,
                                     const std::set<std::string, std::less<>>& known,
                                     std::string_view heartbeat) {
  // Heartbeats the DTU sent before its id are skipped and later counted in `used`.
  std::size_t at = 0;
  while (StartsWith(buf, at, heartbeat)) at += heartbeat.size();
  // An empty remainder, or the start of a heartbeat, cannot yet be judged, so NeedMore is
  // returned.
  if (at == buf.size() || IsPrefixOf(buf, at, heartbeat)) return {};
  const auto rest = buf.subspan(at);
  const std::string_view got(reinterpret_cast<const char*>(rest.data()), rest.size());
  // An exact match wins at once, even when a longer known id also starts with these bytes.
  if (known.contains(got)) return {DtuRegistration::Matched, std::string(got), buf.size()};
  // A longer known id may still arrive.
  const auto next = known.lower_bound(got);
  // Every id that begins with `got` sorts right after it, so checking lower_bound's element is
  // enough. For example, with known {"AB","ABC"} and got "A", the result is NeedMore.
  if (next != known.end() && next->starts_with(got) && got.size() <= kMaxDtuRegistration) {
    return {};
  }
  // The longest known id the bytes start with; what follows it is data (or a heartbeat).
  for (std::size_t n = std::min(got.size(), kMaxDtuRegistration); n > 0; --n) {
    // Tries the longest prefix first. With known {"AB","ABC"} and got "ABX1", n=2 matches "AB" and
    // used = at+2.
    if (auto it = known.find(got.substr(0, n)); it != known.end()) {
      return {DtuRegistration::Matched, *it, at + n};
    }
  }
  if (got.size() > kMaxDtuRegistration) return {DtuRegistration::Oversized, {}, 0};
  return {DtuRegistration::Unknown, {}, 0};
}

// An empty registration_ never matches in drop or DiscardIdle, so in Connect mode repeated
// registrations count as junk.
DtuStream::DtuStream(std::string heartbeat, std::string registration, DtuRegisterMode mode)
    : heartbeat_(std::move(heartbeat)),
      registration_(mode == DtuRegisterMode::Both ? std::move(registration) : std::string()) {
  buf_.reserve(512);
}

void DtuStream::Feed(std::span<const std::uint8_t> bytes) {
  // Only the newest bytes can still hold a reply; older ones beyond the bound are junk.
  if (bytes.size() >= kDtuStreamBuffer) {
    // The new bytes alone fill the bound, so every buffered byte is dropped and counted first.
    drop(buf_.size());
    // The surplus at the front of `bytes` never enters the buffer. It is counted as junk without
    // checking for packets: with 5000 new bytes and a bound of 4096, 904 are counted.
    junk_total_ += bytes.size() - kDtuStreamBuffer;
    junk_run_ += bytes.size() - kDtuStreamBuffer;
    bytes = bytes.last(kDtuStreamBuffer);
  } else if (buf_.size() + bytes.size() > kDtuStreamBuffer) {
    // Drops just enough of the oldest bytes to end at the bound: with 4000 buffered and 200 new,
    // 104 go.
    drop(buf_.size() + bytes.size() - kDtuStreamBuffer);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void DtuStream::Clear() {
  drop(buf_.size());
}

void DtuStream::drop(std::size_t n) {
  // Classification sees only the first n bytes, so a packet cut by the boundary is counted as junk
  // byte by byte.
  const std::span<const std::uint8_t> b(buf_.data(), n);
  std::size_t i = 0;
  while (i < n) {
    // A known packet ends the current junk run; the heartbeat is tried before the registration.
    if (StartsWith(b, i, heartbeat_)) {
      ++heartbeats_;
      junk_run_ = 0;
      i += heartbeat_.size();
    } else if (StartsWith(b, i, registration_)) {
      ++registrations_;
      junk_run_ = 0;
      i += registration_.size();
    } else {
      ++junk_total_;
      ++junk_run_;
      ++i;
    }
  }
  // The bytes are erased only after they have all been classified, because the span points into
  // buf_.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t DtuStream::candidate(const DtuExpect& want, std::size_t p) const {
  const std::span<const std::uint8_t> b(buf_);
  const std::size_t have = b.size() - p;
  const auto fc = static_cast<std::uint8_t>(want.request.function);
  std::size_t len = 0;
  // An RTU reply is unit, function, payload and a two-byte CRC, and its length is fixed by the
  // request.
  if (want.framing == Framing::RtuOverTcp) {
    if (have < 5 || b[p] != want.unit) return 0;
    // Exception reply: unit, function|0x80, code and CRC make 5 bytes.
    if (b[p + 1] == (fc | 0x80)) {
      len = 5;
    } else if (b[p + 1] != fc) {
      return 0;
    } else if (IsRead(want.request)) {
      const std::size_t count = ExpectedByteCount(want.request);
      // The byte count must equal what the request implies. Registers with quantity 3 need count 6
      // and a length of 5+6 = 11.
      if (b[p + 2] != count) return 0;
      len = 5 + count;
    } else {
      // A write echo is unit, function, address, quantity and CRC: 8 bytes.
      len = 8;
    }
    // The CRC taken over the whole frame, its own CRC bytes included, must be zero.
    if (have < len || Crc16Modbus(b.subspan(p, len)) != 0) return 0;
    const auto r = ParseRtuReply(want.request, want.unit, b.subspan(p, len));
    // An exception reply is still this request's answer, so it counts as a match; any other parse
    // error means these bytes are not the reply.
    if (!r && r.error().kind != client::ErrorKind::Exception) return 0;
    return len;
  }
  // MBAP framing: the transaction, a zero protocol id and the unit must all equal the expected
  // values before the length is trusted.
  if (have < kMbapSize + 1) return 0;
  if (b[p] != (want.transaction >> 8) || b[p + 1] != (want.transaction & 0xFF) || b[p + 2] != 0 ||
      b[p + 3] != 0 || b[p + 6] != want.unit) {
    return 0;
  }
  // The length field counts the bytes after the first six, so a length of 6 gives a 12-byte frame.
  len = 6u + static_cast<std::size_t>((b[p + 4] << 8) | b[p + 5]);
  if (len < kMbapSize + 1 || len > kMaxAduSize || have < len) return 0;
  const auto r = ParseReply(want.request, want.transaction, want.unit, b.subspan(p, len));
  if (!r && r.error().kind != client::ErrorKind::Exception) return 0;
  return len;
}

std::optional<DtuStream::Found> DtuStream::Take(const DtuExpect& want) {
  // The earliest offset that holds a complete matching reply wins, so junk that looks like a
  // partial frame cannot block a later real one.
  for (std::size_t p = 0; p < buf_.size(); ++p) {
    const std::size_t len = candidate(want, p);
    if (len == 0) continue;
    // Bytes ahead of the reply are classified and counted; afterwards the reply starts at index 0.
    drop(p);
    const std::span<const std::uint8_t> frame(buf_.data(), len);
    // The frame is parsed again to build the result, which may be an Exception error rather than
    // data.
    Found f{want.framing == Framing::RtuOverTcp
                ? ParseRtuReply(want.request, want.unit, frame)
                : ParseReply(want.request, want.transaction, want.unit, frame),
            std::vector<std::uint8_t>(frame.begin(), frame.end())};
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
    // A matched reply proves the stream is back in sync.
    junk_run_ = 0;
    return f;
  }
  // Bytes too far back to start a reply that could still complete are junk (or known packets).
  if (buf_.size() > kMaxAduSize) drop(buf_.size() - kMaxAduSize);
  return std::nullopt;
}

void DtuStream::DiscardIdle() {
  // Keep a packet that has only begun to arrive, so that it is recognised whole.
  std::size_t keep = 0;
  // The first offset whose tail is an unfinished heartbeat or registration marks where to keep
  // from. With heartbeat "PING" and buffer "junkPI", 2 bytes are kept and 4 are dropped.
  for (std::size_t p = 0; p < buf_.size(); ++p) {
    const std::span<const std::uint8_t> b(buf_);
    if (IsPrefixOf(b, p, heartbeat_) || IsPrefixOf(b, p, registration_)) {
      keep = buf_.size() - p;
      break;
    }
  }
  // Dropped bytes are still classified, so complete packets among them are counted.
  drop(buf_.size() - keep);
}

}  // namespace services
