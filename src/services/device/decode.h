// Register decoding: turns the data bytes of one Modbus read reply into one typed value per tag
// of the group that was read.
//
// Input bytes are the data part of the reply (no unit id, function code or byte count), starting
// at the group's first address: two bytes per register, high byte first, for holding and input
// registers (areas 3 and 4); packed bits for coils and discrete inputs (areas 1 and 2), the least
// significant bit of the first byte being the group's first address. Every other area number is
// treated like a register area.
//
// A tag's share of the reply ("tag bytes") is its registers' bytes in reply order, or for bit
// areas one byte 0x00/0x01 per bit. The group's data type (the first tag's DataType) selects the
// decoding through its row in the data type table (utils/data_types.h: width, signedness, kind,
// word and byte order); a tag with an Index instead yields bit Index of the big-endian number
// formed by its tag bytes, as std::uint8_t 0/1, whatever its type name.
//
// Width checks: a fixed-width type needs at least its width in tag bytes (none: kErrEOF, too few:
// kErrUnexpectedEOF) and reads the first ones. The word-swapped types keep the checks of the
// swap step instead: "FloatBE-"/"FloatLE-" fail with kErrByteSwapEmpty on no bytes and kErrEOF
// on 1 to 3, "DoubleBE-"/"DoubleLE-" with kErrByteSwap64 on anything but exactly 8.
//
// Result kinds (driver::Value alternatives): UInt8 -> uint8_t, Int8 -> int8_t, UInt16* ->
// uint16_t, Int16* -> int16_t, UInt32* -> uint32_t, Int32* -> int32_t, Float* -> float,
// Double* -> double, Boolean -> int64_t 0/1, BCD -> int64_t, HEX and String -> std::string.
//
// Every function here is pure: no I/O, no clock, no shared state. Any thread may call them, also
// concurrently. Failures come back as the error texts below; the first failing tag fails the
// whole group and no partial result is returned. A tag whose bytes or bits do not lie within the
// reply (beyond its end, before the group's first address, or a negative Length) fails with
// kErrTagOutsideResponse; nothing outside the reply is ever read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "runtime/driver/value.h"

namespace services {

inline constexpr std::string_view kErrEmptyResponse = "数据转换.返回结果为空";
inline constexpr std::string_view kErrEmptyTags = "数据转换.点表数据为空";
inline constexpr std::string_view kErrTagOutsideResponse = "数据转换.点表地址超出返回结果范围";
inline constexpr std::string_view kErrBitIndex = "根据下标读取数据失败,读取数据长度不存在对应下标";
inline constexpr std::string_view kErrUnknownType = "无相应返回类型";
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrByteSwapEmpty = "byteSwap,buffer为空";
inline constexpr std::string_view kErrByteSwap64 = "byteSwap64,buffer为空";
inline constexpr std::string_view kErrBcdEmpty = "bytes转BCD(8421码)转十进制数,字节数组为空";

// Hot path of polling. Decodes the values of one group (tags as planned by tagsTrim: same
// DataType and Area, the first at the lowest Offset) from `response` into `values`, one entry per
// tag in group order. `values` is cleared first and reused: with enough capacity nothing is
// allocated except for HEX and String values. On error its content is unspecified.
std::expected<void, std::string> decodeGroupValues(std::span<const models::Tag> tags,
                                                   std::span<const std::uint8_t> response,
                                                   std::vector<driver::Value>& values);

// Copies of the group's tags in input order, each with Value set to its decoded value and every
// other field unchanged. Same rules and errors as decodeGroupValues.
std::expected<std::vector<models::Tag>, std::string> resultsConvert(
    std::span<const models::Tag> tags, std::span<const std::uint8_t> response);

// Cuts one tag's bytes out of the reply. beginIndex/endIndex (end exclusive) count reply bytes
// for register areas and reply bits for areas 1 and 2 (chosen by tag.Area).
std::expected<std::vector<std::uint8_t>, std::string> bytes2TagBuf(
    const models::Tag& tag, std::span<const std::uint8_t> response, std::int64_t beginIndex,
    std::int64_t endIndex);

// Decodes tag bytes by type name, or extracts bit `index` when present.
std::expected<driver::Value, std::string> buf2TypeValue(std::string_view tagType,
                                                        std::span<const std::uint8_t> buf,
                                                        std::optional<std::int64_t> index);

// 32-bit word swap: every complete group b0 b1 b2 b3 becomes b2 b3 b0 b1; 1 to 3 trailing bytes
// are dropped. Empty input fails.
std::expected<std::vector<std::uint8_t>, std::string> byteSwap(std::span<const std::uint8_t> buf);

// 64-bit word swap of exactly 8 bytes: the four 16-bit words in reverse order.
std::expected<std::vector<std::uint8_t>, std::string> byteSwap64(std::span<const std::uint8_t> buf);

// 8421 BCD to a number: the nibbles, high first, written in decimal (10..15 as two digits) and
// read as one signed 64-bit decimal number.
std::expected<std::int64_t, std::string> byte2Bcd2Int(std::span<const std::uint8_t> buf);

}  // namespace services
