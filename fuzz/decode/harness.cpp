// Decodes arbitrary groups against arbitrary replies, and plans arbitrary tag lists and decodes
// each planned group against a reply of exactly the planned size.
//
// Input: type, area, tag count, then 3 bytes per tag (offset step, signed length, bit index or
// none), then the reply bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "services/device/decode.h"
#include "services/device/planning.h"

namespace {

const char* const kTypes[] = {"UInt8",    "Int8",      "UInt16BE",  "UInt16LE", "Int16BE",
                              "Int16LE",  "UInt32BE",  "UInt32LE",  "Int32BE",  "Int32LE",
                              "FloatBE",  "FloatLE",   "FloatBE-",  "FloatLE-", "DoubleBE",
                              "DoubleLE", "DoubleBE-", "DoubleLE-", "Boolean",  "BCD",
                              "HEX",      "String",    "uint16be"};

bool sameValue(const driver::Value& a, const driver::Value& b) {
  if (a.kind() != b.kind()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.storage());
        if constexpr (std::is_floating_point_v<T>)
          return std::memcmp(&x, &y, sizeof x) == 0;
        else
          return x == y;
      },
      a.storage());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string type = kTypes[data[0] % std::size(kTypes)];
  const std::int64_t area = data[1] % 5;
  const std::size_t n = data[2] % 16 + 1;
  data += 3;
  size -= 3;
  std::vector<models::Tag> tags;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < n && size >= 3; ++i, data += 3, size -= 3) {
    models::Tag t;
    offset += static_cast<std::int8_t>(data[0]);
    t.Offset = offset;
    t.Length = static_cast<std::int8_t>(data[1]) % 40;
    if (data[2] < 0xC0) t.Index = static_cast<std::int64_t>(data[2]) - 8;
    t.Area = area;
    t.DataType = type;
    tags.push_back(std::move(t));
  }
  std::span<const std::uint8_t> reply(data, size);

  auto full = services::resultsConvert(tags, reply);
  std::vector<driver::Value> values;
  auto hot = services::decodeGroupValues(tags, reply, values);
  check(full.has_value() == hot.has_value());
  if (full) {
    check(full->size() == tags.size() && values.size() == tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      check(sameValue((*full)[i].Value, values[i]));
      check((*full)[i].Offset == tags[i].Offset);
    }
  } else {
    check(full.error() == hot.error());
  }

  // Planned groups: within the request maximum unless one tag alone exceeds it, and never outside
  // a reply of the planned size when lengths are positive.
  bool positive = true;
  for (const auto& t : tags) positive = positive && t.Length > 0;
  for (const auto& group : services::tagsTrim(tags)) {
    check(!group.empty());
    auto span = services::groupReadSpan(group);
    bool bits = area == models::kAreaCoils || area == models::kAreaDiscreteInputs;
    std::int64_t max = bits ? services::kMaxReadBits : services::kMaxReadRegisters;
    if (!positive) continue;
    check(span.Quantity <= max || group.front().Length > max);
    std::size_t bytes = bits ? static_cast<std::size_t>((span.Quantity + 7) / 8)
                             : static_cast<std::size_t>(span.Quantity * 2);
    std::vector<std::uint8_t> planned(bytes);
    for (std::size_t i = 0; i < bytes && !reply.empty(); ++i) planned[i] = reply[i % reply.size()];
    auto got = services::decodeGroupValues(group, planned, values);
    check(got || got.error() != services::kErrTagOutsideResponse);
  }
  return 0;
}
