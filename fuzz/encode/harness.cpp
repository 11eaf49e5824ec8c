// Encodes arbitrary values by every type name; whatever encodes must decode with the same name
// and encode again to the same bytes.
//
// Input: type, value kind, then the value (text, or the bytes of a number).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/device/decode.h"
#include "services/device/encode.h"

namespace {

const char* const kTypes[] = {"UInt8",    "Int8",      "UInt16BE",  "UInt16LE", "Int16BE",
                              "Int16LE",  "UInt32BE",  "UInt32LE",  "Int32BE",  "Int32LE",
                              "FloatBE",  "FloatLE",   "FloatBE-",  "FloatLE-", "DoubleBE",
                              "DoubleLE", "DoubleBE-", "DoubleLE-", "Boolean",  "BCD",
                              "HEX",      "String",    "Float64"};

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T load(const std::uint8_t* data, std::size_t size) {
  T v{};
  std::memcpy(&v, data, std::min(size, sizeof v));
  return v;
}

// The decoded value in a kind the encoder accepts; nothing for NaN (its payload is not kept).
std::optional<driver::Value> asInput(const driver::Value& v) {
  if (auto f = v.get_if<float>()) {
    if (std::isnan(*f)) return std::nullopt;
    return driver::Value(*f);
  }
  if (auto d = v.get_if<double>()) {
    if (std::isnan(*d)) return std::nullopt;
    return driver::Value(*d);
  }
  if (auto s = v.string()) return driver::Value(*s);
  double d = 0;
  if (v.is_integer() && v.to_double(d)) return driver::Value(static_cast<std::int64_t>(d));
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string type = kTypes[data[0] % std::size(kTypes)];
  const unsigned kind = data[1] % 6;
  data += 2;
  size -= 2;
  driver::Value value;
  switch (kind) {
    case 0:
      value = driver::Value(std::string(reinterpret_cast<const char*>(data), size));
      break;
    case 1:
      value = driver::Value(load<double>(data, size));
      break;
    case 2:
      value = driver::Value(load<float>(data, size));
      break;
    case 3:
      value = driver::Value(load<std::int64_t>(data, size));
      break;
    case 4:
      value = driver::Value(size > 0 && data[0] & 1);
      break;
    default:
      break;
  }
  auto bytes = services::writeTypeConvertFromString(type, value);
  if (!bytes) {
    check(!bytes.error().empty());
    return 0;
  }
  if (type == "BCD") {  // leading zeros do not survive a round trip
    check(!bytes->empty());
    return 0;
  }
  auto back = services::buf2TypeValue(type, *bytes, std::nullopt);
  check(back.has_value());
  auto again = asInput(*back);
  if (!again) return 0;
  auto bytes2 = services::writeTypeConvertFromString(type, *again);
  check(bytes2.has_value() && *bytes2 == *bytes);
  return 0;
}
