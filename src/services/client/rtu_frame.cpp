/*
 * Frames Modbus RTU requests and replies by reusing the MBAP encoder and PDU parser, wrapped in a
 * unit id and a CRC. The client encodes with EncodeRtuRequest, reads until CheckRtuFrameSize says
 * Complete, then passes the exact frame to ParseRtuReply. The device side mirrors this with
 * CheckRtuRequestSize and the RTU/MBAP converters. With no length field, every size comes from the
 * function code and byte count.
 */
#include "services/client/rtu_frame.h"

#include <array>
#include <string>

namespace services {
namespace {

std::string Quoted(std::size_t v) {
  return "'" + std::to_string(v) + "'";
}

std::string Hex16(std::uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "'0x";
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kDigits[(v >> shift) & 0xF]);
  return s + "'";
}

std::unexpected<client::Error> Fail(client::ErrorKind kind, std::string text) {
  return std::unexpected(client::Error{kind, "modbus: " + std::move(text)});
}

// Entry i is byte i run through eight reflected shift-and-xor steps, so Crc16Modbus folds in a
// whole byte per lookup.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[i] = static_cast<std::uint16_t>(c);
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

bool IsReadCode(std::uint8_t fc) {
  return fc >= 0x01 && fc <= 0x04;
}

// The CRC covers only the bytes from `from` on, so what `out` already held stays out of it. The
// low byte is appended first.
void AppendCrc(std::vector<std::uint8_t>& out, std::size_t from) {
  const auto crc = Crc16Modbus(std::span<const std::uint8_t>(out).subspan(from));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Needs at least 2 bytes, so callers check a minimum size first. Both values are returned for the
// error text.
bool CrcMatches(std::span<const std::uint8_t> frame, std::uint16_t* got, std::uint16_t* want) {
  const std::size_t n = frame.size();
  *want = Crc16Modbus(frame.first(n - 2));
  *got = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return *got == *want;
}

// NeedMore carries the count still missing: total 8 with 3 held asks for 5 more.
FrameSize Need(std::size_t total, std::size_t have) {
  if (have < total) return {FrameSize::NeedMore, total - have, {}};
  return {FrameSize::Complete, total, {}};
}

}  // namespace

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

void EncodeRtuRequest(const Request& req, std::uint8_t unit, std::vector<std::uint8_t>& out) {
  const std::size_t from = out.size();
  // The MBAP encoding with its 6 header bytes before the unit id left out.
  std::vector<std::uint8_t> tcp;
  EncodeRequest(req, 0, unit, tcp);
  // Skipping kMbapSize - 1 bytes drops the transaction, protocol and length, keeping the unit id
  // and PDU.
  out.insert(out.end(), tcp.begin() + (kMbapSize - 1), tcp.end());
  AppendCrc(out, from);
}

FrameSize CheckRtuFrameSize(const Request& req, std::span<const std::uint8_t> buf) {
  if (buf.size() < 2) return {FrameSize::NeedMore, 2 - buf.size(), {}};
  const auto fc = static_cast<std::uint8_t>(req.function);
  // An exception reply holds the unit, the code with its high bit set, the exception code and the
  // CRC: 5 bytes.
  if (buf[1] == (fc | 0x80)) return Need(5, buf.size());
  if (buf[1] != fc) {
    return {FrameSize::Invalid, 0,
            "modbus: response function code " + Quoted(buf[1]) + " does not match request " +
                Quoted(fc)};
  }
  // Any reply that is not a read is framed as a write echo: unit, code, address, value and CRC.
  if (!IsReadCode(fc)) return Need(8, buf.size());
  if (buf.size() < 3) return {FrameSize::NeedMore, 1, {}};
  if (buf[2] > kMaxReadByteCount) {
    return {FrameSize::Invalid, 0,
            "modbus: response byte count " + Quoted(buf[2]) + " exceeds the maximum " +
                Quoted(kMaxReadByteCount)};
  }
  // The reply holds the unit, code, count, data and CRC, so a count of 4 gives 9 bytes.
  return Need(5u + buf[2], buf.size());
}

std::expected<std::vector<std::uint8_t>, client::Error> ParseRtuReply(
    const Request& req, std::uint8_t unit, std::span<const std::uint8_t> frame) {
  if (frame.size() < 5) {
    return Fail(client::ErrorKind::Malformed,
                "response size " + Quoted(frame.size()) + " is shorter than the minimum '5'");
  }
  std::uint16_t got = 0, want = 0;
  // The CRC is checked before the unit id, so corrupted bytes report as Malformed rather than
  // Mismatch.
  if (!CrcMatches(frame, &got, &want)) {
    return Fail(client::ErrorKind::Malformed,
                "response crc " + Hex16(got) + " does not match computed " + Hex16(want));
  }
  if (frame[0] != unit) {
    return Fail(client::ErrorKind::Mismatch,
                "response unit id " + Quoted(frame[0]) + " does not match request " + Quoted(unit));
  }
  // Strips the leading unit id and the trailing CRC, leaving the PDU.
  return ParseReplyPdu(req, frame.subspan(1, frame.size() - 3));
}

FrameSize CheckRtuRequestSize(std::span<const std::uint8_t> buf) {
  if (buf.size() < 2) return {FrameSize::NeedMore, 2 - buf.size(), {}};
  if (IsReadCode(buf[1])) return Need(8, buf.size());
  if (buf[1] != 0x0F && buf[1] != 0x10) {
    return {FrameSize::Invalid, 0, "modbus: request function code " + Quoted(buf[1])};
  }
  if (buf.size() < 7) return {FrameSize::NeedMore, 7 - buf.size(), {}};
  // Byte 6 is the data count after the unit, code, address and quantity: 7 header bytes, the data
  // and the CRC give 9 + count.
  return Need(9u + buf[6], buf.size());
}

std::optional<std::vector<std::uint8_t>> RtuToMbap(std::span<const std::uint8_t> rtu) {
  if (rtu.size() < 4) return std::nullopt;
  std::uint16_t got = 0, want = 0;
  if (!CrcMatches(rtu, &got, &want)) return std::nullopt;
  const auto pdu = rtu.subspan(1, rtu.size() - 3);
  // The transaction and protocol ids are 0, and the length counts the unit id plus the PDU: an
  // 8-byte RTU frame gives length 6.
  std::vector<std::uint8_t> out{0,
                                0,
                                0,
                                0,
                                static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
                                static_cast<std::uint8_t>((pdu.size() + 1) & 0xFF),
                                rtu[0]};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

std::vector<std::uint8_t> MbapToRtu(std::span<const std::uint8_t> mbap) {
  if (mbap.size() < kMbapSize) return {};
  std::vector<std::uint8_t> out(mbap.begin() + (kMbapSize - 1), mbap.end());
  AppendCrc(out, 0);
  return out;
}

}  // namespace services
