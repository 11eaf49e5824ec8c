// Modbus TCP framing: building request frames and checking replies (client side), and parsing
// requests and building replies (device side, used by the simulator and test peers).
//
// Pure functions over byte spans: no I/O, no logging, no allocation beyond the returned values.
// Every parser takes untrusted bytes and never reads outside the span it is given.
//
// A frame (ADU) is the 7-byte MBAP header followed by the protocol data unit (PDU):
//   transaction id (2, big-endian), protocol id (2, always 0), length (2: unit id + PDU bytes),
//   unit id (1), function code (1), function data.
// The largest ADU is 260 bytes (PDU of 253).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/client/error.h"

namespace services {

inline constexpr std::size_t kMbapSize = 7;
inline constexpr std::size_t kMaxPduSize = 253;
inline constexpr std::size_t kMaxAduSize = kMbapSize + kMaxPduSize;  // 260

enum class FunctionCode : std::uint8_t {
  ReadCoils = 0x01,
  ReadDiscreteInputs = 0x02,
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteMultipleCoils = 0x0F,
  WriteMultipleRegisters = 0x10,
};

// Protocol limits on the quantity of one request.
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteCoils = 1968;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;

// Exception codes a device may answer with.
enum ExceptionCode : std::uint8_t {
  kIllegalFunction = 1,
  kIllegalDataAddress = 2,
  kIllegalDataValue = 3,
  kServerDeviceFailure = 4,
  kAcknowledge = 5,
  kServerDeviceBusy = 6,
  kMemoryParityError = 8,
  kGatewayPathUnavailable = 10,
  kGatewayTargetFailed = 11,
};
// "illegal data address" etc.; "unknown" for codes outside the protocol's list.
std::string_view ExceptionName(std::uint8_t code) noexcept;

// One request as the client sends it. `data` is the payload of writes as it goes on the wire
// (packed coil bits, register bytes); empty for reads.
struct Request {
  FunctionCode function;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::vector<std::uint8_t> data;
};

// A request and the unit it goes to, as a batch of requests in flight together holds them.
struct UnitRequest {
  std::uint8_t unit = 0;
  const Request* req = nullptr;  // the caller's, alive until the batch returns
};

// Reads (functions 1 to 4). Quantity 1..2000 for bits, 1..125 for registers.
std::expected<Request, client::Error> MakeReadRequest(FunctionCode fc, std::uint16_t address,
                                                      std::uint16_t quantity);
// Write multiple coils. `values` holds one byte per coil, non-zero = on; it is packed eight
// coils to a byte (first coil in the least significant bit). Quantity 1..1968 and equal to the
// number of values.
std::expected<Request, client::Error> MakeWriteCoils(std::uint16_t address, std::uint16_t quantity,
                                                     std::span<const std::uint8_t> values);
// Write multiple registers. `bytes` are the register bytes as sent, two per register. Quantity
// 1..123 and bytes.size() == 2 * quantity.
std::expected<Request, client::Error> MakeWriteRegisters(std::uint16_t address,
                                                         std::uint16_t quantity,
                                                         std::span<const std::uint8_t> bytes);

// One byte per bit (non-zero = on) -> packed, least significant bit first.
std::vector<std::uint8_t> PackBits(std::span<const std::uint8_t> values);

// Appends the whole ADU of `req` to `out`.
void EncodeRequest(const Request& req, std::uint16_t transaction, std::uint8_t unit,
                   std::vector<std::uint8_t>& out);

// How much of a frame the bytes at the start of `buf` hold.
struct FrameSize {
  enum Status { NeedMore, Complete, Invalid } status;
  std::size_t size = 0;  // Complete: size of the frame; NeedMore: bytes still missing (>= 1)
  std::string error;     // Invalid: why
};
// Looks only at the MBAP header: Complete once the length field's bytes have arrived, Invalid
// when the length field is outside 2..254 or the protocol id is not 0.
FrameSize CheckFrameSize(std::span<const std::uint8_t> buf);

// Checks a complete reply frame against the request it answers and returns its data: the data
// bytes of a read, the echoed quantity (2 bytes) of a write.
std::expected<std::vector<std::uint8_t>, client::Error> ParseReply(
    const Request& req, std::uint16_t transaction, std::uint8_t unit,
    std::span<const std::uint8_t> frame);

// The checks of ParseReply on the protocol data unit alone (function code, exception, byte
// count, echoed address and quantity); shared with other framings.
std::expected<std::vector<std::uint8_t>, client::Error> ParseReplyPdu(
    const Request& req, std::span<const std::uint8_t> pdu);

// ---- Device side ----

// A request as a device sees it; `data` points into the frame it was parsed from.
struct ServerRequest {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::span<const std::uint8_t> data;  // write payload
};

// Parses a complete request frame. Unsupported function: exception kIllegalFunction; bad
// quantity or byte count: kIllegalDataValue. An error with exception code 0 means the frame is
// too short to answer at all.
struct RequestError {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::uint8_t exception = 0;
};
std::expected<ServerRequest, RequestError> ParseRequest(std::span<const std::uint8_t> frame);

// Appends a reply ADU: header + function + `pdu_data`.
void EncodeReply(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                 std::span<const std::uint8_t> pdu_data, std::vector<std::uint8_t>& out);
// Appends an exception reply ADU.
void EncodeException(std::uint16_t transaction, std::uint8_t unit, std::uint8_t function,
                     std::uint8_t code, std::vector<std::uint8_t>& out);

// "00 01 0a ff": lower-case hex pairs separated by blanks.
std::string HexDump(std::span<const std::uint8_t> bytes);
// The same appended to `out`.
void AppendHexDump(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace services
