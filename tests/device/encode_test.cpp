/*
 * Tests the write-side encoder, which turns a number or text Value into the bytes for a named
 * type. It also checks that this output reads back through the decoder. Integer text is parsed
 * strictly, and float types are range-checked for their width. Numbers written as String use a
 * short decimal form without an exponent. A failure carries a fixed prefix with the value and type
 * name, sometimes followed by a colon and a cause.
 */
#include "services/device/encode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "services/device/decode.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using driver::Value;

TEST(WriteTypeConvertFromString, WorkedExamples) {
  struct Case {
    std::string type;
    Value value;
    Bytes want;
  };
  // Integer types accept an integral double, or text with an optional plus sign and leading zeros,
  // as in "00065535". A float of 1e-50 underflows to +0, and -inf is encoded. BCD pads an odd
  // digit count to whole bytes, so "123" becomes 01 23. For HEX the number 12 becomes the single
  // byte 0x12. Boolean takes the text forms shown and the numbers 1 and 0.
  const Case cases[] = {
      {"Int16BE", Value(-2.0), {0xFF, 0xFE}},
      {"Int16BE", Value("-2"), {0xFF, 0xFE}},
      {"Int16BE", Value(12.0), {0x00, 0x0C}},
      {"Int16BE", Value("+12"), {0x00, 0x0C}},
      {"Int16LE", Value(std::int64_t{-2}), {0xFE, 0xFF}},
      {"UInt16BE", Value(4660.0), {0x12, 0x34}},
      {"UInt16LE", Value(4660.0), {0x34, 0x12}},
      {"UInt16BE", Value("00065535"), {0xFF, 0xFF}},
      {"Int32BE", Value(305419896.0), {0x12, 0x34, 0x56, 0x78}},
      {"Int32LE", Value(305419896.0), {0x78, 0x56, 0x34, 0x12}},
      {"Int32BE", Value("-2147483648"), {0x80, 0x00, 0x00, 0x00}},
      {"UInt32BE", Value(4294967295.0), {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UInt32LE", Value(std::int64_t{1}), {0x01, 0x00, 0x00, 0x00}},
      {"Int8", Value(-128.0), {0x80}},
      {"UInt8", Value(255.0), {0xFF}},
      {"FloatBE", Value(100.25), {0x42, 0xC8, 0x80, 0x00}},
      {"FloatLE", Value(100.25), {0x00, 0x80, 0xC8, 0x42}},
      {"FloatBE-", Value(100.25), {0x80, 0x00, 0x42, 0xC8}},
      {"FloatLE-", Value(100.25), {0xC8, 0x42, 0x00, 0x80}},
      {"FloatBE", Value(100.25f), {0x42, 0xC8, 0x80, 0x00}},
      {"FloatBE", Value("1e-50"), {0x00, 0x00, 0x00, 0x00}},
      {"FloatBE", Value("-inf"), {0xFF, 0x80, 0x00, 0x00}},
      {"DoubleBE", Value(123456.789), {0x40, 0xFE, 0x24, 0x0C, 0x9F, 0xBE, 0x76, 0xC9}},
      {"DoubleLE", Value(123456.789), {0xC9, 0x76, 0xBE, 0x9F, 0x0C, 0x24, 0xFE, 0x40}},
      {"DoubleBE-", Value(123456.789), {0x76, 0xC9, 0x9F, 0xBE, 0x24, 0x0C, 0x40, 0xFE}},
      {"DoubleLE-", Value(123456.789), {0xFE, 0x40, 0x0C, 0x24, 0xBE, 0x9F, 0xC9, 0x76}},
      {"DoubleBE", Value("-0.0"), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"BCD", Value("1234"), {0x12, 0x34}},
      {"BCD", Value(1234.0), {0x12, 0x34}},
      {"BCD", Value("123"), {0x01, 0x23}},
      {"BCD", Value(7.0), {0x07}},
      {"HEX", Value("0aFF"), {0x0A, 0xFF}},
      {"HEX", Value(12.0), {0x12}},
      {"HEX", Value(""), {}},
      {"Boolean", Value("true"), {0x01}},
      {"Boolean", Value("T"), {0x01}},
      {"Boolean", Value("1"), {0x01}},
      {"Boolean", Value(1.0), {0x01}},
      {"Boolean", Value("False"), {0x00}},
      {"Boolean", Value("0"), {0x00}},
      {"Boolean", Value(0.0), {0x00}},
      {"String", Value("AB"), {0x41, 0x42}},
      {"String", Value(3.5), {'3', '.', '5'}},
      {"String", Value(1e21), Bytes(1, '1')},
      {"String", Value(""), {}},
  };
  for (const auto& c : cases) {
    auto got = writeTypeConvertFromString(c.type, c.value);
    ASSERT_TRUE(got) << c.type << " " << driver::Dump(c.value) << ": " << got.error();
    // For 1e21 the written text is checked directly: a 1 followed by 21 zeros, with no exponent.
    if (c.type == "String" && c.value.get_if<double>() && *c.value.get_if<double>() == 1e21) {
      EXPECT_EQ(std::string(got->begin(), got->end()), "1" + std::string(21, '0'));
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.type << " " << driver::Dump(c.value);
  }
}

TEST(WriteTypeConvertFromString, RangeOfTheFloatTypes) {
  // 1e39 is beyond the 32-bit range but well within the 64-bit one.
  EXPECT_FALSE(writeTypeConvertFromString("FloatBE", Value(1e39)));
  auto d = writeTypeConvertFromString("DoubleBE", Value(1e39));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(buf2TypeValue("DoubleBE", *d, std::nullopt).value(), Value(1e39));
  // The largest finite float is accepted, the next decimal step beyond half an ulp is not.
  EXPECT_TRUE(writeTypeConvertFromString("FloatBE", Value("3.4028235e38")));
  EXPECT_FALSE(writeTypeConvertFromString("FloatBE", Value("3.4028236e38")));
  // Too small to be represented rounds to zero, as a number should.
  auto tiny = writeTypeConvertFromString("DoubleBE", Value("-1e-400"));
  ASSERT_TRUE(tiny) << tiny.error();
  // The sign survives the underflow, so the result is the encoding of -0.0 and not +0.
  EXPECT_EQ(*tiny, (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  auto nan = writeTypeConvertFromString("FloatBE", Value("NaN"));
  ASSERT_TRUE(nan);
  // NaN never equals itself, so the float read back is tested with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*buf2TypeValue("FloatBE", *nan, std::nullopt)->get_if<float>()));
}

TEST(WriteTypeConvertFromString, FloatValuesUseTheirShortestForm) {
  // A 32-bit 0.1 is written as "0.1", not as its 64-bit widening.
  auto s = writeTypeConvertFromString("String", Value(0.1f));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(s->begin(), s->end()), "0.1");
  struct Case {
    Value value;
    std::string want;
  };
  // Each number is written with the fewest digits that identify it, and without an exponent. So
  // -1.5e-7 becomes -0.00000015, and the float 3e38f becomes 3 followed by 38 zeros rather than
  // its exact widened value. The int64 minimum prints exactly.
  const Case cases[] = {
      {Value(12.0), "12"},
      {Value(12.5), "12.5"},
      {Value(1e39), "1" + std::string(39, '0')},
      {Value(-1.5e-7), "-0.00000015"},
      {Value(123456.789), "123456.789"},
      {Value(3e38f), "3" + std::string(38, '0')},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto got = writeTypeConvertFromString("String", c.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  }
}

TEST(WriteTypeConvertFromString, Failures) {
  const std::string prefix = "modbus:写入类型转换失败:";
  struct Case {
    std::string type;
    Value value;
    // When withCause is set, the message must start with want followed by a colon; otherwise it
    // must equal want exactly.
    std::string want;  // exact message, or the message before the cause
    bool withCause;
  };
  // Integer text is rejected for a leading space, an exponent, an empty string or a lone sign. The
  // value's kind is checked before the type name: a bool sent to the unknown type "Float64" gets
  // the message about bool, not the one about an unknown type. Empty BCD text gives an exact
  // message that already includes its cause.
  const Case cases[] = {
      {"Int16BE", Value(12.5), prefix + "12.5到Int16BE", false},
      {"UInt16BE", Value(70000.0), prefix + "70000到UInt16BE", true},
      {"UInt16BE", Value("x"), prefix + "x到UInt16BE", true},
      {"UInt16LE", Value(70000.0), prefix + "70000到UInt16LE", false},
      {"UInt32BE", Value(-1.0), prefix + "-1到UInt32BE", false},
      {"UInt8", Value("+1"), prefix + "+1到UInt8", false},
      {"Int8", Value(128.0), prefix + "128到Int8", false},
      {"Int8", Value(" 1"), prefix + " 1到Int8", false},
      {"Int32BE", Value("1e3"), prefix + "1e3到Int32BE", false},
      {"Int32BE", Value(""), prefix + "到Int32BE", false},
      {"Int16BE", Value("-"), prefix + "-到Int16BE", false},
      {"FloatBE", Value(1e39), prefix + "1000000000000000000000000000000000000000到FloatBE", false},
      {"FloatBE", Value("abc"), prefix + "abc到FloatBE", false},
      {"FloatLE-", Value("1e39"), prefix + "1e39到FloatLE-", false},
      {"DoubleBE", Value("1e400"), prefix + "1e400到DoubleBE", false},
      {"DoubleBE", Value("0x10"), prefix + "0x10到DoubleBE", false},
      {"DoubleBE", Value("+-1"), prefix + "+-1到DoubleBE", false},
      {"Boolean", Value("yes"), prefix + "yes到Boolean", false},
      {"Boolean", Value(2.0), prefix + "2到Boolean", false},
      {"BCD", Value("12a"), prefix + "12a到BCD", true},
      {"BCD", Value(-12.0), prefix + "-12到BCD", true},
      {"BCD", Value(12.5), prefix + "12.5到BCD", true},
      {"BCD", Value(""), prefix + "到BCD:Str2Bcd2byte传入字符串为空", false},
      {"HEX", Value("abc"), prefix + "abc到HEX", true},
      {"HEX", Value("zz"), prefix + "zz到HEX", true},
      {"Float64", Value(1.0), "writeTypeConvertFromString无相应类型:Float64", false},
      {"Float64", Value(true), "写入命令,值转换,无相应的数据类型:bool", false},
      {"Boolean", Value(true), "写入命令,值转换,无相应的数据类型:bool", false},
      {"String", Value(), "写入命令,值转换,无相应的数据类型:<nil>", false},
      {"String", Value(driver::Array{}), "写入命令,值转换,无相应的数据类型:[]interface {}", false},
  };
  for (const auto& c : cases) {
    auto got = writeTypeConvertFromString(c.type, c.value);
    ASSERT_FALSE(got) << c.type << " " << driver::Dump(c.value);
    if (c.withCause) {
      // Requiring more than want plus the colon ensures that the cause text is not empty.
      ASSERT_GT(got.error().size(), c.want.size() + 1) << got.error();
      EXPECT_EQ(got.error().substr(0, c.want.size() + 1), c.want + ":") << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(Str2Bcd2byte, PacksDigits) {
  // Digits are packed two per byte, with a zero nibble in front when the count is odd.
  EXPECT_EQ(Str2Bcd2byte("1234").value(), (Bytes{0x12, 0x34}));
  EXPECT_EQ(Str2Bcd2byte("123").value(), (Bytes{0x01, 0x23}));
  EXPECT_EQ(Str2Bcd2byte("0").value(), (Bytes{0x00}));
  EXPECT_EQ(Str2Bcd2byte("").error(), kErrBcdEmptyText);
  auto bad = Str2Bcd2byte("1é");
  ASSERT_FALSE(bad);
  // The message quotes the offending character whole, even when it takes more than one byte.
  EXPECT_NE(bad.error().find("\"é\""), std::string::npos) << bad.error();
}

// Every fixed-width type reads back as what was written.
TEST(WriteTypeConvertFromString, RoundTripsThroughTheDecoder) {
  struct Case {
    std::string type;
    double value;
  };
  // Float types are compared after narrowing to float, because the 32-bit encoding keeps only
  // float precision. 5e-324, the smallest double, survives the word swap. The BCD value needs more
  // than 32 bits.
  const Case cases[] = {
      {"Int8", -7},         {"UInt8", 200},        {"Int16BE", -30000},
      {"Int16LE", 12345},   {"UInt16BE", 65535},   {"UInt16LE", 1},
      {"Int32BE", -2e9},    {"Int32LE", 2e9},      {"UInt32BE", 4e9},
      {"UInt32LE", 3},      {"FloatBE", -0.5},     {"FloatLE", 1.5e10},
      {"FloatBE-", 3.25},   {"FloatLE-", -1e-3},   {"DoubleBE", 1.0 / 3},
      {"DoubleLE", -2e300}, {"DoubleBE-", 5e-324}, {"DoubleLE-", 123456.789},
      {"Boolean", 1},       {"BCD", 9876543210},
  };
  for (const auto& c : cases) {
    auto bytes = writeTypeConvertFromString(c.type, Value(c.value));
    ASSERT_TRUE(bytes) << c.type << ": " << bytes.error();
    auto back = buf2TypeValue(c.type, *bytes, std::nullopt);
    ASSERT_TRUE(back) << c.type << ": " << back.error();
    double d = 0;
    // to_double accepts every kind that the decoder returns for these types, so one numeric
    // comparison covers integers, floats, Boolean and BCD.
    ASSERT_TRUE(back->to_double(d));
    if (c.type.starts_with("Float"))
      EXPECT_EQ(static_cast<float>(d), static_cast<float>(c.value)) << c.type;
    else
      EXPECT_EQ(d, c.value) << c.type;
  }
}

}  // namespace
}  // namespace services
