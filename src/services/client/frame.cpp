/*
 * Builds and checks Modbus TCP frames. Client requests are validated into a Request (quantity
 * limits, value counts, coil packing) and encoded with an MBAP header. The incoming stream is
 * sized with CheckFrameSize, and ParseReply checks the header before ParseReplyPdu turns the body
 * into data or a client::Error whose kind tells malformed, mismatched and exception replies apart.
 * On the server side, ParseRequest validates an incoming frame and reports an exception code to
 * answer with, which EncodeReply and EncodeException turn back into frames. HexDump renders bytes
 * for traces.
 */
#include "services/client/frame.h"

namespace services {
namespace {

// Big-endian 16-bit read; the caller must ensure that at+1 is inside `b`.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Puts numbers in single quotes so that message text matches across all errors.
std::string Quoted(std::size_t v) {
  return "'" + std::to_string(v) + "'";
}

// Every error text starts with "modbus: ". The exception code and `behind` keep their defaults,
// and the Exception path sets the code afterwards.
std::unexpected<client::Error> Fail(client::ErrorKind kind, std::string text) {
  return std::unexpected(client::Error{kind, "modbus: " + std::move(text)});
}

// Shared by the request builders: a quantity of 0 or one above the function's limit gives an
// Invalid error, and nothing is sent.
std::unexpected<client::Error> QuantityError(std::uint16_t quantity, std::uint16_t max) {
  return Fail(client::ErrorKind::Invalid,
              "quantity " + Quoted(quantity) + " must be between '1' and " + Quoted(max));
}

bool IsRead(FunctionCode fc) {
  return fc == FunctionCode::ReadCoils || fc == FunctionCode::ReadDiscreteInputs ||
         fc == FunctionCode::ReadHoldingRegisters || fc == FunctionCode::ReadInputRegisters;
}

bool IsBitRead(FunctionCode fc) {
  return fc == FunctionCode::ReadCoils || fc == FunctionCode::ReadDiscreteInputs;
}

}  // namespace

std::string_view ExceptionName(std::uint8_t code) noexcept {
  switch (code) {
    case kIllegalFunction:
      return "illegal function";
    case kIllegalDataAddress:
      return "illegal data address";
    case kIllegalDataValue:
      return "illegal data value";
    case kServerDeviceFailure:
      return "server device failure";
    case kAcknowledge:
      return "acknowledge";
    case kServerDeviceBusy:
      return "server device busy";
    case kMemoryParityError:
      return "memory parity error";
    case kGatewayPathUnavailable:
      return "gateway path unavailable";
    case kGatewayTargetFailed:
      return "gateway target device failed to respond";
    default:
      return "unknown";
  }
}

std::expected<Request, client::Error> MakeReadRequest(FunctionCode fc, std::uint16_t address,
                                                      std::uint16_t quantity) {
  if (!IsRead(fc)) {
    return Fail(client::ErrorKind::Invalid,
                "function " + Quoted(static_cast<std::uint8_t>(fc)) + " is not a read");
  }
  // Coil and discrete-input reads have a bit limit, register reads a register limit.
  const std::uint16_t max = IsBitRead(fc) ? kMaxReadBits : kMaxReadRegisters;
  if (quantity < 1 || quantity > max) return QuantityError(quantity, max);
  // A read carries no data, so EncodeRequest leaves out the byte count for it.
  return Request{fc, address, quantity, {}};
}

std::expected<Request, client::Error> MakeWriteCoils(std::uint16_t address, std::uint16_t quantity,
                                                     std::span<const std::uint8_t> values) {
  // `values` holds one byte per coil, where any nonzero byte means on; the count must equal
  // `quantity` exactly.
  if (quantity < 1 || quantity > kMaxWriteCoils) return QuantityError(quantity, kMaxWriteCoils);
  if (values.size() != quantity) {
    return Fail(client::ErrorKind::Invalid, "coil value count " + Quoted(values.size()) +
                                                " does not match quantity " + Quoted(quantity));
  }
  // The coils are packed eight to a byte before they are stored.
  return Request{FunctionCode::WriteMultipleCoils, address, quantity, PackBits(values)};
}

std::expected<Request, client::Error> MakeWriteRegisters(std::uint16_t address,
                                                         std::uint16_t quantity,
                                                         std::span<const std::uint8_t> bytes) {
  if (quantity < 1 || quantity > kMaxWriteRegisters) {
    return QuantityError(quantity, kMaxWriteRegisters);
  }
  // Register values arrive as raw bytes, two per register, and are copied in the order given.
  if (bytes.size() != std::size_t{2} * quantity) {
    return Fail(client::ErrorKind::Invalid, "register value size " + Quoted(bytes.size()) +
                                                " does not match quantity " + Quoted(quantity) +
                                                " (two bytes per register)");
  }
  return Request{FunctionCode::WriteMultipleRegisters, address, quantity,
                 std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The first value goes to the least significant bit of byte 0. {1,0,1,1,0,0,0,0,1} gives 0x0D,
// 0x01.
std::vector<std::uint8_t> PackBits(std::span<const std::uint8_t> values) {
  std::vector<std::uint8_t> out((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

void EncodeRequest(const Request& req, std::uint16_t transaction, std::uint8_t unit,
                   std::vector<std::uint8_t>& out) {
  // A frame carries a byte count and data when there is data or the function is not a read.
  const bool write = !req.data.empty() || !IsRead(req.function);
  // unit + function + address + quantity [+ byte count + data]
  const std::size_t pdu = 5 + (write ? 1 + req.data.size() : 0);
  // Appends to `out` and does not clear it, so several frames can be built in one buffer.
  out.reserve(out.size() + kMbapSize + pdu);
  Put16(out, transaction);
  Put16(out, 0);
  // The length field counts the unit byte plus the PDU.
  Put16(out, static_cast<std::uint16_t>(1 + pdu));
  out.push_back(unit);
  out.push_back(static_cast<std::uint8_t>(req.function));
  Put16(out, req.address);
  Put16(out, req.quantity);
  if (write) {
    out.push_back(static_cast<std::uint8_t>(req.data.size()));
    out.insert(out.end(), req.data.begin(), req.data.end());
  }
}

FrameSize CheckFrameSize(std::span<const std::uint8_t> buf) {
  // Until the header is complete, only its missing byte count is known; 3 bytes received means 4
  // more are needed.
  if (buf.size() < kMbapSize) return {FrameSize::NeedMore, kMbapSize - buf.size(), {}};
  const std::uint16_t protocol = Get16(buf, 2);
  // A nonzero protocol id means the stream cannot be framed at all, so the result is Invalid
  // rather than NeedMore.
  if (protocol != 0) {
    return {FrameSize::Invalid, 0,
            "modbus: response protocol id " + Quoted(protocol) + " does not match request '0'"};
  }
  const std::uint16_t length = Get16(buf, 4);
  // The length must cover at least the unit and a function code, and at most the unit plus a
  // maximum PDU.
  if (length < 2 || length > kMaxPduSize + 1) {
    return {FrameSize::Invalid, 0,
            "modbus: length in response header " + Quoted(length) + " must be between '2' and " +
                Quoted(kMaxPduSize + 1)};
  }
  // The length counts from the unit byte, the last of the seven header bytes, so a length of 6
  // gives a 12-byte frame.
  const std::size_t total = kMbapSize - 1 + length;
  if (buf.size() < total) return {FrameSize::NeedMore, total - buf.size(), {}};
  return {FrameSize::Complete, total, {}};
}

std::expected<std::vector<std::uint8_t>, client::Error> ParseReply(
    const Request& req, std::uint16_t transaction, std::uint8_t unit,
    std::span<const std::uint8_t> frame) {
  // The frame needs at least the header and a function code.
  if (frame.size() < kMbapSize + 1) {
    return Fail(client::ErrorKind::Malformed, "response size " + Quoted(frame.size()) +
                                                  " is shorter than the minimum " +
                                                  Quoted(kMbapSize + 1));
  }
  const std::uint16_t length = Get16(frame, 4);
  // The frame must be exactly as long as its header says. Size faults are Malformed; the identity
  // checks that follow are Mismatch.
  if (frame.size() != kMbapSize - 1 + length) {
    return Fail(client::ErrorKind::Malformed, "length in response header " + Quoted(length) +
                                                  " does not match frame size " +
                                                  Quoted(frame.size()));
  }
  if (const auto t = Get16(frame, 0); t != transaction) {
    return Fail(client::ErrorKind::Mismatch, "response transaction id " + Quoted(t) +
                                                 " does not match request " + Quoted(transaction));
  }
  if (const auto p = Get16(frame, 2); p != 0) {
    return Fail(client::ErrorKind::Mismatch,
                "response protocol id " + Quoted(p) + " does not match request '0'");
  }
  if (frame[6] != unit) {
    return Fail(client::ErrorKind::Mismatch,
                "response unit id " + Quoted(frame[6]) + " does not match request " + Quoted(unit));
  }
  // The PDU starts at the function code, right after the header.
  return ParseReplyPdu(req, frame.subspan(kMbapSize));
}

std::expected<std::vector<std::uint8_t>, client::Error> ParseReplyPdu(
    const Request& req, std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return Fail(client::ErrorKind::Malformed, "response has no function code");
  const auto fc = static_cast<std::uint8_t>(req.function);
  // An exception reply is the function with its high bit set plus one code byte. It is returned as
  // an Exception error that carries the code.
  if (pdu[0] == (fc | 0x80)) {
    if (pdu.size() != 2) {
      return Fail(client::ErrorKind::Malformed,
                  "exception response size " + Quoted(pdu.size()) + " is not '2'");
    }
    auto e = Fail(client::ErrorKind::Exception, "exception " + Quoted(pdu[1]) + " (" +
                                                    std::string(ExceptionName(pdu[1])) +
                                                    "), function " + Quoted(fc));
    e.error().exception = pdu[1];
    return e;
  }
  // Any other function code is a reply to some other request.
  if (pdu[0] != fc) {
    return Fail(client::ErrorKind::Mismatch, "response function code " + Quoted(pdu[0]) +
                                                 " does not match request " + Quoted(fc));
  }
  if (IsRead(req.function)) {
    if (pdu.size() < 2) {
      return Fail(client::ErrorKind::Malformed, "response has no byte count");
    }
    // 10 coils need 2 bytes, and 3 registers need 6.
    const std::size_t want = IsBitRead(req.function) ? (req.quantity + 7u) / 8u : 2u * req.quantity;
    if (pdu[1] != want) {
      return Fail(client::ErrorKind::Mismatch,
                  "response byte count " + Quoted(pdu[1]) + " does not match quantity " +
                      Quoted(req.quantity) + " (expected " + Quoted(want) + ")");
    }
    // The byte count may agree and the data still be cut short or padded; that case is Malformed,
    // not Mismatch.
    if (pdu.size() - 2 != want) {
      return Fail(client::ErrorKind::Malformed, "response data size " + Quoted(pdu.size() - 2) +
                                                    " does not match byte count " + Quoted(want));
    }
    return std::vector<std::uint8_t>(pdu.begin() + 2, pdu.end());
  }
  // A write reply echoes the address and quantity in exactly four bytes.
  if (pdu.size() != 5) {
    return Fail(client::ErrorKind::Malformed,
                "response data size " + Quoted(pdu.size() - 1) + " does not match '4'");
  }
  if (const auto a = Get16(pdu, 1); a != req.address) {
    return Fail(client::ErrorKind::Mismatch,
                "response address " + Quoted(a) + " does not match request " + Quoted(req.address));
  }
  if (const auto q = Get16(pdu, 3); q != req.quantity) {
    return Fail(client::ErrorKind::Mismatch, "response quantity " + Quoted(q) +
                                                 " does not match request " + Quoted(req.quantity));
  }
  // Returns the two echoed quantity bytes, the last two bytes of the PDU.
  return std::vector<std::uint8_t>(pdu.begin() + 3, pdu.end());
}

std::expected<ServerRequest, RequestError> ParseRequest(std::span<const std::uint8_t> frame) {
  RequestError err;
  // When the frame is too short to hold a function code, the error has only default fields and no
  // exception code is set.
  if (frame.size() < kMbapSize + 1) return std::unexpected(err);
  err.transaction = Get16(frame, 0);
  err.unit = frame[6];
  err.function = frame[7];
  const auto pdu = frame.subspan(kMbapSize);
  // Each rejection carries the transaction, unit and function read so far, so the caller can
  // answer with an exception frame.
  auto fail = [&](std::uint8_t code) {
    err.exception = code;
    return std::unexpected(err);
  };
  ServerRequest r{err.transaction, err.unit, err.function, 0, 0, {}};
  switch (r.function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04: {
      // A read request PDU is the function, the address and the quantity: 5 bytes exactly.
      if (pdu.size() != 5) return fail(kIllegalDataValue);
      r.address = Get16(pdu, 1);
      r.quantity = Get16(pdu, 3);
      // Functions 0x01 and 0x02 read bits; 0x03 and 0x04 read registers.
      const std::uint16_t max = r.function <= 0x02 ? kMaxReadBits : kMaxReadRegisters;
      if (r.quantity < 1 || r.quantity > max) return fail(kIllegalDataValue);
      return r;
    }
    case 0x0F:
    case 0x10: {
      if (pdu.size() < 6) return fail(kIllegalDataValue);
      r.address = Get16(pdu, 1);
      r.quantity = Get16(pdu, 3);
      const std::size_t count = pdu[5];
      const bool coils = r.function == 0x0F;
      const std::uint16_t max = coils ? kMaxWriteCoils : kMaxWriteRegisters;
      if (r.quantity < 1 || r.quantity > max) return fail(kIllegalDataValue);
      const std::size_t want = coils ? (r.quantity + 7u) / 8u : 2u * r.quantity;
      // The byte count must agree with the quantity and with the bytes actually present. 10 coils
      // need a count of 2 and 8 PDU bytes.
      if (count != want || pdu.size() - 6 != count) return fail(kIllegalDataValue);
      r.data = pdu.subspan(6);
      return r;
    }
    default:
      // Any function not handled above gets the illegal-function exception.
      return fail(kIllegalFunction);
  }
}

void EncodeReply(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                 std::span<const std::uint8_t> pdu_data, std::vector<std::uint8_t>& out) {
  Put16(out, transaction);
  Put16(out, 0);
  // The length covers the unit, the function and the data.
  Put16(out, static_cast<std::uint16_t>(2 + pdu_data.size()));
  out.push_back(unit);
  out.push_back(function);
  out.insert(out.end(), pdu_data.begin(), pdu_data.end());
}

void EncodeException(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                     std::uint8_t code, std::vector<std::uint8_t>& out) {
  const std::uint8_t data[1] = {code};
  // The exception reply sets the high bit of the function and carries the code as its only data
  // byte.
  EncodeReply(transaction, unit, static_cast<std::uint8_t>(function | 0x80), data, out);
}

std::string HexDump(std::span<const std::uint8_t> bytes) {
  std::string s;
  AppendHexDump(s, bytes);
  return s;
}

void AppendHexDump(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // With no bytes, 3n-1 would wrap around, so `out` is left unchanged.
  if (bytes.empty()) return;
  std::size_t j = out.size();
  // Two digits per byte and a space between bytes: {0x01,0xAB} becomes "01 ab", 5 characters,
  // appended to what `out` already holds.
  out.resize(j + bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out[j++] = ' ';
    out[j++] = kDigits[bytes[i] >> 4];
    out[j++] = kDigits[bytes[i] & 0x0F];
  }
}

}  // namespace services
