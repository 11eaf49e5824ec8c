// Feeds arbitrary bytes to a DTU link's stream filter, as a hostile dialled peer would.
//
// Input layout: byte 0 picks the request in flight (function, quantity) and the framing, byte
// 1 the unit, byte 2 the register mode and how the rest is cut into segments; the rest is
// first matched as a registration against a few known ids, then fed segment by segment with a
// reply looked for after each. A reply found must be the request's (size checks below), the
// buffer must stay bounded, and nothing may read outside what was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/client/dtu_stream.h"

using namespace services;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t sel = data[0];
  const std::uint16_t q = static_cast<std::uint16_t>(1 + data[3] % 16);
  Request req;
  switch (sel % 4) {
    case 0:
      req = *MakeReadRequest(FunctionCode::ReadCoils, 0, q);
      break;
    case 1:
      req = *MakeReadRequest(FunctionCode::ReadHoldingRegisters, 0, q);
      break;
    case 2:
      req = *MakeWriteRegisters(0, 1, std::vector<std::uint8_t>{0, 1});
      break;
    default:
      req = *MakeWriteCoils(0, 1, std::vector<std::uint8_t>{1});
      break;
  }
  const DtuExpect want{(sel & 0x80) ? Framing::Tcp : Framing::RtuOverTcp, data[1], 0, req};
  const auto mode = (data[2] & 1) ? DtuRegisterMode::Both : DtuRegisterMode::Connect;
  const std::size_t cut = 1 + (data[2] >> 1);
  std::span<const std::uint8_t> rest(data + 4, size - 4);

  static const std::set<std::string, std::less<>> known{"DTU-1", "DTU-10", "\xFE\x01"};
  const auto reg = MatchDtuRegistration(rest, known, "\xFE");
  if (reg.status == DtuRegistration::Matched) {
    if (reg.used > rest.size() || !known.contains(reg.id)) std::abort();
  }

  DtuStream s("\xFE", "DTU-1", mode);
  while (!rest.empty()) {
    const auto seg = rest.first(std::min(cut, rest.size()));
    rest = rest.subspan(seg.size());
    s.Feed(seg);
    if (s.buffered() > kDtuStreamBuffer) std::abort();
    if (auto f = s.Take(want)) {
      if (f->frame.empty() || f->frame.size() > kMaxAduSize) std::abort();
      if (f->data && !req.data.empty() && f->data->size() != 2) std::abort();
      if (!f->data && f->data.error().kind != client::ErrorKind::Exception) std::abort();
    }
    if (s.buffered() > kDtuStreamBuffer) std::abort();
    if (data[3] & 0x80) s.DiscardIdle();
  }
  return 0;
}
