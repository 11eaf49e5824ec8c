// Write value encoding: turns the value of a write operation into the bytes of the Modbus write
// request, by data type name: the name's row in the data type table (utils/data_types.h) gives
// the kind, width, signedness and byte layout. Decoding the produced bytes with the same name
// gives back the written number for every fixed-width type.
//
// Accepted value kinds: std::string (used as it is), double and float (their shortest decimal
// form that reads back as the same value, never with an exponent: 1e21 becomes
// "1000000000000000000000") and std::int64_t (decimal). Every other kind fails before the type
// name is looked at. Every data type then parses that text:
//   integer types   decimal digits, a sign only for the signed ones, range-checked (not clipped)
//   Float*/Double*  decimal float syntax incl. inf/nan spellings; beyond the type's range fails
//   Boolean         1 t T TRUE true True / 0 f F FALSE false False -> one byte 0x01 / 0x00
//   BCD             decimal digits only, packed two per byte (Str2Bcd2byte)
//   HEX             pairs of hexadecimal digits, either case, empty allowed
//   String          the text's bytes unchanged
// The byte count is the returned vector's size, whatever the area; no filling byte is added.
//
// Pure functions: no I/O, no clock, no shared state; any thread may call them concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/value.h"

namespace services {

inline constexpr std::string_view kErrBcdEmptyText = "Str2Bcd2byte传入字符串为空";

// Errors: "写入命令,值转换,无相应的数据类型:<kind>" for a value of another kind (<kind> is bool,
// <nil>, ...), "writeTypeConvertFromString无相应类型:<name>" for an unknown name, and
// "modbus:写入类型转换失败:<value>到<name>" for a text the type does not accept; for "BCD",
// "HEX" and "UInt16BE" ":<cause>" follows.
std::expected<std::vector<std::uint8_t>, std::string> writeTypeConvertFromString(
    std::string_view dataType, const driver::Value& value);

// Packs decimal digits into BCD, two per byte, first digit in the high half; an odd count gets a
// leading 0. Empty text and non-digits fail.
std::expected<std::vector<std::uint8_t>, std::string> Str2Bcd2byte(std::string_view inStr);

}  // namespace services
