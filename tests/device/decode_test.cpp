/*
 * Tests the reply decoder from single conversions up to whole tag groups. buf2TypeValue turns a
 * byte slice into a typed Value by type name, or into one bit when a bit index is given.
 * bytes2TagBuf cuts a tag's slice out of a reply and expands coil bits to one byte each.
 * resultsConvert and decodeGroupValues apply these to each tag of a group, placing each tag by its
 * offset from the group's first tag. Failures are compared against the exported kErr constants.
 */
#include "services/device/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = driver::Value::Kind;

// The ID embeds the offset so results can be matched back to their tag. Fixed is set to 2.0 so
// tests can check that resultsConvert copies fields other than Value. By default the tag is a
// holding-register tag with no bit index.
models::Tag tag(std::int64_t offset, std::int64_t length, std::string type,
                std::int64_t area = models::kAreaHoldingRegisters,
                std::optional<std::int64_t> index = std::nullopt) {
  models::Tag t;
  t.ID = "id" + std::to_string(offset);
  t.Name = "name";
  t.Offset = offset;
  t.Length = length;
  t.DataType = std::move(type);
  t.Area = area;
  t.Index = index;
  t.Fixed = driver::Value(2.0);
  return t;
}

// Decoding of every type name, with the kind the value must have.
TEST(Buf2TypeValue, EveryTypeNameWithItsKind) {
  // Each case names a type, gives its input bytes and the expected Value, whose kind must match
  // exactly.
  struct Case {
    std::string type;
    Bytes in;
    driver::Value want;
  };
  // Bytes past the type's width are ignored: UInt8 of 12 34 reads only 0x12 = 18, and UInt16BE of
  // six bytes reads 0x1234 = 4660. The word-swapped FloatBE- bytes 80 00 42 C8 are the two words
  // of 42 C8 80 00 exchanged, giving 100.25f. Boolean looks at the first byte only, so 00 01 is 0
  // and 80 is 1. String keeps a trailing NUL, and an empty input gives an empty HEX or String
  // value rather than an error.
  const Case cases[] = {
      {"UInt8", {0x12, 0x34}, driver::Value(std::uint8_t{18})},
      {"Int8", {0xFF, 0x00}, driver::Value(std::int8_t{-1})},
      {"UInt16BE", {0x12, 0x34}, driver::Value(std::uint16_t{4660})},
      {"UInt16LE", {0x34, 0x12}, driver::Value(std::uint16_t{4660})},
      {"Int16BE", {0xFF, 0xFE}, driver::Value(std::int16_t{-2})},
      {"Int16LE", {0xFE, 0xFF}, driver::Value(std::int16_t{-2})},
      {"UInt16BE", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, driver::Value(std::uint16_t{4660})},
      {"UInt32BE", {0x12, 0x34, 0x56, 0x78}, driver::Value(std::uint32_t{305419896})},
      {"UInt32LE", {0x78, 0x56, 0x34, 0x12}, driver::Value(std::uint32_t{305419896})},
      {"UInt32BE", {0xFF, 0xFF, 0xFF, 0xFF}, driver::Value(std::uint32_t{4294967295u})},
      {"Int32BE", {0xFF, 0xFF, 0xFF, 0xFE}, driver::Value(std::int32_t{-2})},
      {"Int32LE", {0x78, 0x56, 0x34, 0x12}, driver::Value(std::int32_t{305419896})},
      {"FloatBE", {0x42, 0xC8, 0x80, 0x00}, driver::Value(100.25f)},
      {"FloatLE", {0x00, 0x80, 0xC8, 0x42}, driver::Value(100.25f)},
      {"FloatBE-", {0x80, 0x00, 0x42, 0xC8}, driver::Value(100.25f)},
      {"FloatLE-", {0xC8, 0x42, 0x00, 0x80}, driver::Value(100.25f)},
      {"FloatBE-", {0x80, 0x00, 0x42, 0xC8, 0x11, 0x22}, driver::Value(100.25f)},
      {"DoubleBE", {0x40, 0xFE, 0x24, 0x0C, 0x9F, 0xBE, 0x76, 0xC9}, driver::Value(123456.789)},
      {"DoubleLE", {0xC9, 0x76, 0xBE, 0x9F, 0x0C, 0x24, 0xFE, 0x40}, driver::Value(123456.789)},
      {"DoubleBE-", {0x76, 0xC9, 0x9F, 0xBE, 0x24, 0x0C, 0x40, 0xFE}, driver::Value(123456.789)},
      {"DoubleLE-", {0xFE, 0x40, 0x0C, 0x24, 0xBE, 0x9F, 0xC9, 0x76}, driver::Value(123456.789)},
      {"Boolean", {0x00, 0x01}, driver::Value(std::int64_t{0})},
      {"Boolean", {0x01, 0x00}, driver::Value(std::int64_t{1})},
      {"Boolean", {0x80}, driver::Value(std::int64_t{1})},
      {"BCD", {0x12, 0x34}, driver::Value(std::int64_t{1234})},
      {"BCD", {0x00, 0x07}, driver::Value(std::int64_t{7})},
      {"BCD", {0x1A}, driver::Value(std::int64_t{110})},
      {"HEX", {0x0A, 0xFF}, driver::Value("0aff")},
      {"HEX", {}, driver::Value("")},
      {"String", {0x41, 0x42, 0x43, 0x00}, driver::Value(std::string("ABC\0", 4))},
      {"String", {}, driver::Value("")},
  };
  // The kind is checked separately so that a mismatch is reported as such, although Value equality
  // would already fail on it.
  for (const auto& c : cases) {
    auto got = buf2TypeValue(c.type, c.in, std::nullopt);
    ASSERT_TRUE(got) << c.type << ": " << got.error();
    EXPECT_EQ(got->kind(), c.want.kind()) << c.type;
    EXPECT_EQ(*got, c.want) << c.type << " got " << driver::Dump(*got);
  }
}

TEST(Buf2TypeValue, Errors) {
  struct Case {
    std::string type;
    Bytes in;
    std::optional<std::int64_t> index;
    std::string_view want;
  };
  // Type names are exact and case-sensitive. No bytes at all gives kErrEOF, while a short
  // non-empty input gives kErrUnexpectedEOF. A word-swapped 32-bit type of two bytes fails with
  // kErrEOF, because the swap drops the incomplete four-byte group. A word-swapped 64-bit type
  // needs exactly eight bytes, so ten and four both fail. A bit index must lie in 0..15 and needs
  // data to read.
  const Case cases[] = {
      {"uint16be", {0x12, 0x34}, {}, kErrUnknownType},
      {"Float", {0x12, 0x34, 0, 0}, {}, kErrUnknownType},
      {"", {0x12}, {}, kErrUnknownType},
      {"UInt16BE", {}, {}, kErrEOF},
      {"UInt16BE", {0x12}, {}, kErrUnexpectedEOF},
      {"UInt8", {}, {}, kErrEOF},
      {"Boolean", {}, {}, kErrEOF},
      {"UInt32BE", {0x12, 0x34}, {}, kErrUnexpectedEOF},
      {"DoubleLE", {1, 2, 3, 4, 5, 6, 7}, {}, kErrUnexpectedEOF},
      {"FloatBE-", {}, {}, kErrByteSwapEmpty},
      {"FloatLE-", {0x12, 0x34}, {}, kErrEOF},
      {"DoubleBE-", Bytes(10, 0), {}, kErrByteSwap64},
      {"DoubleLE-", Bytes(4, 0), {}, kErrByteSwap64},
      {"BCD", {}, {}, kErrBcdEmpty},
      {"UInt16BE", {0x12, 0x34}, 16, kErrBitIndex},
      {"UInt16BE", {0x12, 0x34}, -1, kErrBitIndex},
      {"UInt16BE", {}, 0, kErrBitIndex},
  };
  for (const auto& c : cases) {
    auto got = buf2TypeValue(c.type, c.in, c.index);
    ASSERT_FALSE(got) << c.type << " gave " << driver::Dump(*got);
    EXPECT_EQ(got.error(), c.want) << c.type;
  }
}

TEST(Buf2TypeValue, BcdBeyondSixtyFourBitsFails) {
  EXPECT_EQ(
      byte2Bcd2Int(Bytes{0x92, 0x23, 0x37, 0x20, 0x36, 0x85, 0x47, 0x75, 0x80, 0x7}).value_or(-1),
      -1);  // 92233720368547758007 is out of range
  // Ten BCD bytes hold twenty digits; with the leading zero this is exactly 9223372036854775807,
  // the largest int64.
  auto max = byte2Bcd2Int(Bytes{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07});
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, std::numeric_limits<std::int64_t>::max());
  // One more than the maximum fails, and the message quotes the overflowing number.
  auto over = byte2Bcd2Int(Bytes{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x08});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("9223372036854775808"), std::string::npos) << over.error();
  // Leading zeros do not count against the range.
  EXPECT_EQ(byte2Bcd2Int(Bytes(40, 0x00)).value_or(-1), 0);
}

// Bits are counted from the least significant end of the 16-bit big-endian word. 0x1234 is 0001
// 0010 0011 0100, so bits 2, 4 and 12 are 1 and bits 3 and 15 are 0. The type name is not
// consulted, even when it is unknown.
TEST(Buf2TypeValue, BitIndexIgnoresTheTypeName) {
  const Bytes reg = {0x12, 0x34};
  struct Case {
    std::int64_t index;
    std::uint8_t want;
  };
  for (auto [index, want] : {Case{2, 1}, Case{3, 0}, Case{12, 1}, Case{15, 0}, Case{4, 1}}) {
    for (std::string type : {"UInt16BE", "no such type"}) {
      auto got = buf2TypeValue(type, reg, index);
      ASSERT_TRUE(got) << index;
      EXPECT_EQ(*got, driver::Value(want)) << index;
      // A bit read always has kind U8, whatever the type name says.
      EXPECT_EQ(got->kind(), Kind::U8);
    }
  }
}

// byteSwap exchanges the two 16-bit words inside each four-byte group and drops a trailing partial
// group, so nine bytes become eight and three become none. byteSwap64 reverses the four words of
// exactly eight bytes.
TEST(ByteSwap, WordSwaps) {
  EXPECT_EQ(byteSwap(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}).value(), (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
  EXPECT_EQ(byteSwap(Bytes{1, 2, 3}).value(), Bytes{});
  EXPECT_EQ(byteSwap(Bytes{}).error(), kErrByteSwapEmpty);
  EXPECT_EQ(byteSwap64(Bytes{1, 2, 3, 4, 5, 6, 7, 8}).value(), (Bytes{7, 8, 5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(byteSwap64(Bytes{}).error(), kErrByteSwap64);
  EXPECT_EQ(byteSwap64(Bytes(9, 0)).error(), kErrByteSwap64);
}

// The last two arguments are a half-open range: in bits for coils and in bytes for registers.
// Reply byte 0x05 is read least significant bit first, so coils 0..2 are 1, 0, 1. Bits 14 and 15
// come from 0x80 and are 0 and 1, and bit 17 lies past the 16 available.
TEST(Bytes2TagBuf, ExpandsBitsAndCutsRegisters) {
  const Bytes reply = {0x05, 0x80};
  auto coil = tag(10, 3, "Boolean", models::kAreaCoils);
  EXPECT_EQ(bytes2TagBuf(coil, reply, 0, 3).value(), (Bytes{1, 0, 1}));
  EXPECT_EQ(bytes2TagBuf(coil, reply, 14, 16).value(), (Bytes{0, 1}));
  EXPECT_EQ(bytes2TagBuf(coil, reply, 14, 17).error(), kErrTagOutsideResponse);
  auto reg = tag(0, 1, "UInt16BE");
  EXPECT_EQ(bytes2TagBuf(reg, reply, 0, 2).value(), reply);
  EXPECT_EQ(bytes2TagBuf(reg, reply, 1, 3).error(), kErrTagOutsideResponse);
  // A range whose start is past its end, or whose start is negative, is rejected rather than
  // yielding an empty slice.
  EXPECT_EQ(bytes2TagBuf(reg, reply, 2, 0).error(), kErrTagOutsideResponse);
  EXPECT_EQ(bytes2TagBuf(reg, reply, -1, 1).error(), kErrTagOutsideResponse);
}

TEST(ResultsConvert, CopiesTagsAndSetsValues) {
  // Tags at 100 and 104 (two registers each): bytes 0..3 and 8..11 of a 12-byte reply.
  std::vector<models::Tag> group = {tag(100, 2, "FloatBE"), tag(104, 2, "FloatBE")};
  // Bytes 4..7 (DE AD BE EF) belong to no tag and are skipped. C2 C8 80 00 is 100.25f with the
  // sign bit set.
  const Bytes reply = {0x42, 0xC8, 0x80, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0xC2, 0xC8, 0x80, 0x00};
  auto got = resultsConvert(group, reply);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Value, driver::Value(100.25f));
  EXPECT_EQ((*got)[1].Value, driver::Value(-100.25f));
  EXPECT_EQ((*got)[1].ID, "id104");
  EXPECT_EQ((*got)[1].Fixed, driver::Value(2.0));
  EXPECT_EQ((*got)[1].Length, 2);
  // resultsConvert returns decoded copies and leaves the caller's group unchanged.
  EXPECT_TRUE(group[0].Value.is_null());  // input untouched
}

TEST(ResultsConvert, BitAreaGroups) {
  // Coils (or discrete inputs) 10, 11, 12 read 1, 0, 1 from the single reply byte 05.
  for (std::int64_t area : {models::kAreaCoils, models::kAreaDiscreteInputs}) {
    std::vector<models::Tag> group = {tag(10, 1, "Boolean", area), tag(11, 1, "Boolean", area),
                                      tag(12, 1, "Boolean", area)};
    // One reply byte 0x05 serves three one-bit tags, at bits 0, 1 and 2 relative to the first
    // coil.
    auto got = resultsConvert(group, Bytes{0x05});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)[0].Value, driver::Value(std::int64_t{1})) << area;
    EXPECT_EQ((*got)[1].Value, driver::Value(std::int64_t{0})) << area;
    EXPECT_EQ((*got)[2].Value, driver::Value(std::int64_t{1})) << area;
  }
  // Bits past the first byte; a 16-bit number from 16 coils, first coil = first tag byte.
  std::vector<models::Tag> wide = {tag(0, 16, "UInt16BE", models::kAreaCoils),
                                   tag(9, 1, "UInt16BE", models::kAreaCoils, 0)};
  // The 16 coils expand to 16 bytes: coil 0 is 1 (from 0x01) and coil 9 is 1 (bit 1 of 0x02).
  // UInt16BE reads the first two expanded bytes, 01 00, giving 0x0100. The second tag takes coil 9
  // alone, and its bit 0 is 1.
  auto got = resultsConvert(wide, Bytes{0x01, 0x02});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].Value, driver::Value(std::uint16_t{0x0100}));
  EXPECT_EQ((*got)[1].Value, driver::Value(std::uint8_t{1}));
}

TEST(ResultsConvert, InputRegistersLikeHoldingRegisters) {
  std::vector<models::Tag> group = {tag(7, 1, "Int16LE", models::kAreaInputRegisters),
                                    tag(8, 1, "Int16LE", models::kAreaInputRegisters)};
  // Offsets 7 and 8 map to reply bytes 0..1 and 2..3. Int16LE reads FE FF as -2 and 01 00 as 1.
  auto got = resultsConvert(group, Bytes{0xFE, 0xFF, 0x01, 0x00});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].Value, driver::Value(std::int16_t{-2}));
  EXPECT_EQ((*got)[1].Value, driver::Value(std::int16_t{1}));
}

TEST(ResultsConvert, BitIndexedCoilTag) {
  // A three-coil tag reading 1, 0, 1 has the tag bytes 01 00 01; bit 0 is the third coil.
  struct Case {
    std::int64_t index;
    std::optional<std::uint8_t> want;
  };
  // The tag bytes 01 00 01 are read as one number, so index 0 is the low bit of the last byte, 8
  // is the middle byte and 16 is the first byte. Index 24 lies beyond the 24 bits and fails.
  for (auto [index, want] : {Case{0, 1}, Case{8, 0}, Case{16, 1}, Case{1, 0}, Case{24, {}}}) {
    std::vector<models::Tag> group = {tag(0, 3, "Boolean", models::kAreaCoils, index)};
    auto got = resultsConvert(group, Bytes{0x05});
    if (!want) {
      ASSERT_FALSE(got) << index;
      EXPECT_EQ(got.error(), kErrBitIndex);
      continue;
    }
    ASSERT_TRUE(got) << index << ": " << got.error();
    EXPECT_EQ((*got)[0].Value, driver::Value(*want)) << index;
    EXPECT_EQ((*got)[0].Value.kind(), Kind::U8);
  }
}

TEST(ResultsConvert, BitIndexedRegisterTagsInOneGroup) {
  // Bit-indexed tags can share a register with a whole-word tag. In 0x1234 bits 2 and 12 are both
  // 1, and in the second register 0x0001 bit 0 is 1.
  std::vector<models::Tag> group = {tag(0, 1, "UInt16BE"), tag(0, 1, "UInt16BE", 3, 2),
                                    tag(0, 1, "UInt16BE", 3, 12), tag(1, 1, "UInt16BE", 3, 0)};
  std::vector<driver::Value> values;
  ASSERT_TRUE(decodeGroupValues(group, Bytes{0x12, 0x34, 0x00, 0x01}, values));
  EXPECT_EQ(values, (std::vector<driver::Value>{
                        driver::Value(std::uint16_t{0x1234}), driver::Value(std::uint8_t{1}),
                        driver::Value(std::uint8_t{1}), driver::Value(std::uint8_t{1})}));
}

TEST(ResultsConvert, Errors) {
  struct Case {
    const char* name;
    std::vector<models::Tag> group;
    Bytes reply;
    std::string_view want;
  };
  // The empty reply is checked before the empty group, and one bad tag fails the whole group. The
  // overflow cases check that extreme offsets and lengths are rejected as outside the response,
  // instead of wrapping around to a valid slice.
  const Case cases[] = {
      {"empty reply wins over empty group", {}, {}, kErrEmptyResponse},
      {"empty reply", {tag(0, 1, "UInt16BE")}, {}, kErrEmptyResponse},
      {"empty group", {}, {0x00}, kErrEmptyTags},
      {"third tag fails the group",
       {tag(0, 1, "UInt16BE"), tag(1, 1, "UInt16BE"), tag(2, 1, "UInt16BE", 3, 16)},
       Bytes(6, 0),
       kErrBitIndex},
      {"unknown name", {tag(0, 1, "uint16be")}, {0x00, 0x01}, kErrUnknownType},
      {"DoubleBE- of five registers", {tag(0, 5, "DoubleBE-")}, Bytes(10, 0), kErrByteSwap64},
      {"FloatBE- of one register", {tag(0, 1, "FloatBE-")}, Bytes(2, 0), kErrEOF},
      {"UInt32BE of one register", {tag(0, 1, "UInt32BE")}, Bytes(2, 0), kErrUnexpectedEOF},
      {"register tag beyond the reply",
       {tag(0, 1, "UInt16BE"), tag(1, 2, "UInt16BE")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
      {"coil tag beyond the reply",
       {tag(0, 1, "Boolean", 1), tag(8, 1, "Boolean", 1)},
       Bytes(1, 0xFF),
       kErrTagOutsideResponse},
      {"negative length",
       {tag(0, 1, "UInt16BE"), tag(1, -1, "UInt16BE")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
      {"tag before the group's first address",
       {tag(5, 1, "UInt16BE"), tag(4, 1, "UInt16BE")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
      {"huge offset",
       {tag(0, 1, "UInt16BE"), tag(std::numeric_limits<std::int64_t>::max(), 1, "UInt16BE")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
      {"huge length",
       {tag(0, std::numeric_limits<std::int64_t>::max(), "String")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
      {"huge negative offset",
       {tag(1, 1, "UInt16BE"), tag(std::numeric_limits<std::int64_t>::min(), 1, "UInt16BE")},
       Bytes(4, 0),
       kErrTagOutsideResponse},
  };
  for (const auto& c : cases) {
    auto got = resultsConvert(c.group, c.reply);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(ResultsConvert, GroupTypeIsTheFirstTagsType) {
  std::vector<models::Tag> group = {tag(0, 1, "Int16BE"), tag(1, 1, "UInt16BE")};
  // The second tag is decoded as Int16BE, the first tag's type, so FF FE gives -2 and not 65534.
  auto got = resultsConvert(group, Bytes{0xFF, 0xFE, 0xFF, 0xFE});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1].Value, driver::Value(std::int16_t{-2}));
}

TEST(DecodeGroupValues, ReusesTheCallersVector) {
  std::vector<models::Tag> group = {tag(0, 2, "String"), tag(2, 1, "String")};
  std::vector<driver::Value> values = {driver::Value("stale"), driver::Value(1.0),
                                       driver::Value(2.0)};
  // The caller's vector is replaced, not appended to: three stale entries become exactly two. The
  // String tags of two and one registers take four and two bytes.
  ASSERT_TRUE(decodeGroupValues(group, Bytes{'a', 'b', 'c', 'd', 'e', 'f'}, values));
  EXPECT_EQ(values, (std::vector<driver::Value>{driver::Value("abcd"), driver::Value("ef")}));
}

}  // namespace
}  // namespace services
