// Data type names shared by decoding and encoding, resolved once into a small enumeration so
// that the per-tag work never compares text. Names are matched exactly, letter case included.
#pragma once

#include <cstdint>
#include <string_view>

namespace services::detail {

enum class DataType : std::uint8_t {
  UInt8, Int8,
  UInt16BE, UInt16LE, Int16BE, Int16LE,
  UInt32BE, UInt32LE, Int32BE, Int32LE,
  FloatBE, FloatLE, FloatBESwap, FloatLESwap,
  DoubleBE, DoubleLE, DoubleBESwap, DoubleLESwap,
  Boolean, BCD, HEX, String,
  Unknown,
};

constexpr DataType parseDataType(std::string_view s) noexcept {
  struct Entry {
    std::string_view name;
    DataType type;
  };
  constexpr Entry kNames[] = {
      {"UInt8", DataType::UInt8},         {"Int8", DataType::Int8},
      {"UInt16BE", DataType::UInt16BE},   {"UInt16LE", DataType::UInt16LE},
      {"Int16BE", DataType::Int16BE},     {"Int16LE", DataType::Int16LE},
      {"UInt32BE", DataType::UInt32BE},   {"UInt32LE", DataType::UInt32LE},
      {"Int32BE", DataType::Int32BE},     {"Int32LE", DataType::Int32LE},
      {"FloatBE", DataType::FloatBE},     {"FloatLE", DataType::FloatLE},
      {"FloatBE-", DataType::FloatBESwap}, {"FloatLE-", DataType::FloatLESwap},
      {"DoubleBE", DataType::DoubleBE},   {"DoubleLE", DataType::DoubleLE},
      {"DoubleBE-", DataType::DoubleBESwap}, {"DoubleLE-", DataType::DoubleLESwap},
      {"Boolean", DataType::Boolean},     {"BCD", DataType::BCD},
      {"HEX", DataType::HEX},             {"String", DataType::String},
  };
  for (const Entry& e : kNames) {
    if (e.name == s) return e.type;
  }
  return DataType::Unknown;
}

}  // namespace services::detail
