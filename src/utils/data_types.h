// The data types a data point or a write operation may name ("dataType"), in one table: what a
// value of each type looks like on the wire. Register counting (type2qua.h), decoding
// (services/device/decode.h) and encoding (services/device/encode.h) all read this table and
// dispatch on the properties of a row, never on its name; a new type is one new row.
//
// Names are matched exactly, letter case included, and have no aliases: "floatbe" and
// "FloatBE " are unknown. An unknown name has no row; it counts one register, fails decoding with
// "无相应返回类型" and encoding with "writeTypeConvertFromString无相应类型:<name>".
//
// Byte layout. A value of `bytes` bytes is a number whose bytes, most significant first, are
// m0 m1 ... m(bytes-1); on the wire ("tag bytes": a reply's bytes in reply order, or a write
// request's data) they are laid out in 16-bit words of two bytes:
//   word_order  HighFirst: the word holding m0 m1 comes first; LowFirst: the words are reversed
//   byte_order  HighFirst: each word as m(2k) m(2k+1); LowFirst: the two bytes of each word swapped
// So, for four bytes: BE (High, High) m0 m1 m2 m3; LE (Low, Low) m3 m2 m1 m0; "BE-" (Low, High)
// m2 m3 m0 m1; "LE-" (High, Low) m1 m0 m3 m2. A one-byte value is its byte. A row whose two
// orders differ is word-swapped ("mixed endian"); decoding then keeps the checks and errors of
// the swap step (see decode.h). Types of kind Bcd, Hex and Text have no fixed width (bytes 0):
// their value is every tag byte, in wire order.
//
// constexpr data and pure functions: any thread, no initialisation order to mind.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// What the bytes of a value mean.
enum class TypeKind : std::uint8_t {
  Integer,  // two's complement when is_signed, else unsigned
  Float,    // IEEE 754 binary32 (4 bytes) or binary64 (8 bytes)
  Boolean,  // one byte, zero or not; decoded to an integer 0/1
  Bcd,      // 8421 BCD digits, two per byte, high nibble first
  Hex,      // bytes shown as lower-case hexadecimal text
  Text,     // bytes as they are
};

enum class Order : std::uint8_t { HighFirst, LowFirst };

struct DataTypeInfo {
  std::string_view name;
  // Units a point of the type covers when it gives no length: registers, or bits in a bit area.
  int registers;
  int bytes;  // width of the value; 0 = as many as the point has (Bcd, Hex, Text)
  TypeKind kind;
  bool is_signed;  // Integer only
  // The byte layout above; a one-word value has both orders equal (BE: high, LE: low).
  Order word_order;
  Order byte_order;
  // A text the type does not accept fails its write with the parser's cause appended (BCD, HEX
  // and, alone among the numbers, UInt16BE).
  bool write_error_cause;
};

// clang-format off
inline constexpr DataTypeInfo kDataTypes[] = {
    // name       regs bytes kind               signed word              byte              cause
    {"UInt8",     1,   1,    TypeKind::Integer, false, Order::HighFirst, Order::HighFirst, false},
    {"Int8",      1,   1,    TypeKind::Integer, true,  Order::HighFirst, Order::HighFirst, false},
    {"UInt16BE",  1,   2,    TypeKind::Integer, false, Order::HighFirst, Order::HighFirst, true},
    {"UInt16LE",  1,   2,    TypeKind::Integer, false, Order::LowFirst,  Order::LowFirst,  false},
    {"Int16BE",   1,   2,    TypeKind::Integer, true,  Order::HighFirst, Order::HighFirst, false},
    {"Int16LE",   1,   2,    TypeKind::Integer, true,  Order::LowFirst,  Order::LowFirst,  false},
    {"UInt32BE",  2,   4,    TypeKind::Integer, false, Order::HighFirst, Order::HighFirst, false},
    {"UInt32LE",  2,   4,    TypeKind::Integer, false, Order::LowFirst,  Order::LowFirst,  false},
    {"Int32BE",   2,   4,    TypeKind::Integer, true,  Order::HighFirst, Order::HighFirst, false},
    {"Int32LE",   2,   4,    TypeKind::Integer, true,  Order::LowFirst,  Order::LowFirst,  false},
    {"FloatBE",   2,   4,    TypeKind::Float,   false, Order::HighFirst, Order::HighFirst, false},
    {"FloatLE",   2,   4,    TypeKind::Float,   false, Order::LowFirst,  Order::LowFirst,  false},
    {"FloatBE-",  2,   4,    TypeKind::Float,   false, Order::LowFirst,  Order::HighFirst, false},
    {"FloatLE-",  2,   4,    TypeKind::Float,   false, Order::HighFirst, Order::LowFirst,  false},
    {"DoubleBE",  4,   8,    TypeKind::Float,   false, Order::HighFirst, Order::HighFirst, false},
    {"DoubleLE",  4,   8,    TypeKind::Float,   false, Order::LowFirst,  Order::LowFirst,  false},
    {"DoubleBE-", 4,   8,    TypeKind::Float,   false, Order::LowFirst,  Order::HighFirst, false},
    {"DoubleLE-", 4,   8,    TypeKind::Float,   false, Order::HighFirst, Order::LowFirst,  false},
    {"Boolean",   1,   1,    TypeKind::Boolean, false, Order::HighFirst, Order::HighFirst, false},
    {"BCD",       1,   0,    TypeKind::Bcd,     false, Order::HighFirst, Order::HighFirst, true},
    {"HEX",       1,   0,    TypeKind::Hex,     false, Order::HighFirst, Order::HighFirst, true},
    {"String",    1,   0,    TypeKind::Text,    false, Order::HighFirst, Order::HighFirst, false},
};
// clang-format on

// The row of `name`, or nullptr for an unknown name (exact comparison).
constexpr const DataTypeInfo* FindDataType(std::string_view name) noexcept {
  for (const DataTypeInfo& t : kDataTypes)
    if (t.name == name) return &t;
  return nullptr;
}

// Word-swapped: the two orders differ (the "BE-" and "LE-" types).
constexpr bool IsWordSwapped(const DataTypeInfo& t) noexcept {
  return t.word_order != t.byte_order;
}

// Position on the wire of value byte `i` (0 = most significant) of a fixed-width value.
constexpr int WirePosition(const DataTypeInfo& t, int i) noexcept {
  if (t.bytes < 2) return i;
  const int words = t.bytes / 2;
  const int word = t.word_order == Order::HighFirst ? i / 2 : words - 1 - i / 2;
  const int half = t.byte_order == Order::HighFirst ? i % 2 : 1 - i % 2;
  return 2 * word + half;
}

}  // namespace utils
