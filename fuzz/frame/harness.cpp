// Feeds arbitrary bytes to the Modbus TCP frame parsers, as a hostile device or client would.
//
// Input layout: byte 0 picks the request the reply answers (function, quantity), bytes 1-2 the
// transaction id and unit, the rest is the received stream. The stream is cut into frames the
// way the transport does (CheckFrameSize over a 260-byte window) and each is checked with
// ParseReply; the whole input is also parsed as a device-side request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/client/frame.h"

using namespace services;

namespace {

Request PickRequest(std::uint8_t sel, std::uint8_t extra) {
  const std::uint16_t q = static_cast<std::uint16_t>(1 + (extra % 16) * ((sel >> 3) % 8 + 1));
  switch (sel % 6) {
    case 0:
      return *MakeReadRequest(FunctionCode::ReadCoils, extra, q);
    case 1:
      return *MakeReadRequest(FunctionCode::ReadDiscreteInputs, extra, q);
    case 2:
      return *MakeReadRequest(FunctionCode::ReadHoldingRegisters, extra, q % 125 + 1);
    case 3:
      return *MakeReadRequest(FunctionCode::ReadInputRegisters, extra, q % 125 + 1);
    case 4: {
      std::vector<std::uint8_t> v(q, 1);
      return *MakeWriteCoils(extra, q, v);
    }
    default: {
      const std::uint16_t n = q % 123 + 1;
      std::vector<std::uint8_t> v(2u * n, 0x5A);
      return *MakeWriteRegisters(extra, n, v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Request req = PickRequest(data[0], data[3]);
  const std::uint16_t transaction = data[1];
  const std::uint8_t unit = data[2];
  std::span<const std::uint8_t> stream(data + 4, size - 4);

  // Device side: the raw input as a request frame.
  if (auto r = ParseRequest(stream)) {
    if (r->data.data() && (r->data.data() < stream.data() ||
                           r->data.data() + r->data.size() > stream.data() + stream.size())) {
      std::abort();
    }
  }

  // Client side: frames cut from the stream like the transport does.
  while (!stream.empty()) {
    auto window = stream.first(std::min(stream.size(), kMaxAduSize));
    FrameSize fs = CheckFrameSize(window);
    if (fs.status == FrameSize::Invalid) break;
    if (fs.status == FrameSize::NeedMore) {
      if (window.size() + fs.size > kMaxAduSize) std::abort();  // must fit the read buffer
      break;
    }
    if (fs.size > window.size() || fs.size > kMaxAduSize) std::abort();
    auto reply = ParseReply(req, transaction, unit, window.first(fs.size));
    if (reply) {
      const bool read = req.data.empty();
      if (!read && reply->size() != 2) std::abort();
      if (read && reply->size() > kMaxPduSize) std::abort();
    } else if (reply.error().text.empty()) {
      std::abort();
    }
    stream = stream.subspan(fs.size);
  }
  return 0;
}
