// The data type table against its readers: every row is consistent in itself, counts enough
// registers for its bytes, and encodes and decodes through the row's own properties.
#include "utils/data_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "services/device/decode.h"
#include "services/device/encode.h"
#include "utils/type2qua.h"

namespace services {
namespace {

using driver::Value;
using utils::DataTypeInfo;
using utils::Order;
using utils::TypeKind;

// A value every row of its kind accepts, and what decoding the written bytes gives back.
struct Sample {
  Value written;
  Value decoded;  // for Integer and Float rows only the number matters
};

Sample SampleOf(const DataTypeInfo& t) {
  switch (t.kind) {
    case TypeKind::Integer:
      return {Value(t.is_signed ? "-7" : "7"), Value(t.is_signed ? -7.0 : 7.0)};
    case TypeKind::Float:
      return {Value("-2.5"), Value(-2.5)};
    case TypeKind::Boolean:
      return {Value("true"), Value(std::int64_t{1})};
    case TypeKind::Bcd:
      return {Value("1234"), Value(std::int64_t{1234})};
    case TypeKind::Hex:
      return {Value("0aff"), Value("0aff")};
    case TypeKind::Text:
      return {Value("ab"), Value("ab")};
  }
  return {};
}

TEST(DataTypes, EveryRowIsConsistent) {
  std::set<std::string_view> names;
  for (const DataTypeInfo& t : utils::kDataTypes) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(names.insert(t.name).second) << "name listed twice";
    EXPECT_EQ(utils::FindDataType(t.name), &t);
    EXPECT_GE(t.registers, 1);
    EXPECT_GE(t.registers * 2, t.bytes) << "the default length does not cover the value";
    switch (t.kind) {
      case TypeKind::Integer:
        EXPECT_TRUE(t.bytes == 1 || t.bytes == 2 || t.bytes == 4 || t.bytes == 8);
        break;
      case TypeKind::Float:
        EXPECT_TRUE(t.bytes == 4 || t.bytes == 8);
        break;
      case TypeKind::Boolean:
        EXPECT_EQ(t.bytes, 1);
        break;
      case TypeKind::Bcd:
      case TypeKind::Hex:
      case TypeKind::Text:
        EXPECT_EQ(t.bytes, 0) << "a variable-width type has no fixed width";
        break;
    }
    if (t.kind != TypeKind::Integer) {
      EXPECT_FALSE(t.is_signed) << "signedness is for integers";
    }
    // Only the parsers of these kinds name a cause.
    if (t.write_error_cause) {
      EXPECT_TRUE(t.kind == TypeKind::Integer || t.kind == TypeKind::Bcd ||
                  t.kind == TypeKind::Hex);
    }
    // A single word has no word order of its own, so it cannot be word-swapped.
    if (t.bytes < 4) {
      EXPECT_EQ(t.word_order, t.byte_order);
    }
    if (t.bytes > 0) {
      std::vector<int> positions;
      for (int i = 0; i < t.bytes; ++i) positions.push_back(utils::WirePosition(t, i));
      std::sort(positions.begin(), positions.end());
      for (int i = 0; i < t.bytes; ++i) EXPECT_EQ(positions[i], i) << "not a permutation";
    }
  }
}

// Where the four layouts put the most significant byte (m0) and the least (m3) of four bytes.
TEST(DataTypes, ByteLayoutOfTheFourOrders) {
  struct Case {
    const char* name;
    int first[4];  // wire position of m0..m3
  } cases[] = {
      {"FloatBE", {0, 1, 2, 3}},
      {"FloatLE", {3, 2, 1, 0}},
      {"FloatBE-", {2, 3, 0, 1}},
      {"FloatLE-", {1, 0, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DataTypeInfo* t = utils::FindDataType(c.name);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(utils::WirePosition(*t, i), c.first[i]);
  }
}

TEST(DataTypes, EveryNameEncodesAndDecodes) {
  for (const DataTypeInfo& t : utils::kDataTypes) {
    SCOPED_TRACE(std::string(t.name));
    const Sample s = SampleOf(t);
    auto bytes = writeTypeConvertFromString(t.name, s.written);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    if (t.bytes > 0) {
      EXPECT_EQ(bytes->size(), static_cast<std::size_t>(t.bytes));
    }

    // Read back as a register area delivers it: the point's default length, zero-filled.
    const auto length = utils::TypeToQua(t.name);
    std::vector<std::uint8_t> reply = *bytes;
    reply.resize(std::max<std::size_t>(reply.size(), static_cast<std::size_t>(2 * length)), 0);
    models::Tag tag;
    tag.Area = models::kAreaHoldingRegisters;
    tag.DataType = std::string(t.name);
    tag.Length = length;
    std::vector<Value> values;
    auto ok = decodeGroupValues(std::span(&tag, 1), reply, values);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    ASSERT_EQ(values.size(), 1u);
    if (t.kind == TypeKind::Integer || t.kind == TypeKind::Float) {
      double got = 0, want = 0;
      ASSERT_TRUE(values[0].to_double(got));
      ASSERT_TRUE(s.decoded.to_double(want));
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(values[0], s.decoded);
    }
  }
}

TEST(DataTypes, UnknownNamesHaveNoRowAndCountOne) {
  for (const char* name : {"", "floatbe", "FloatBE ", "Int32BE-", "Double", "uint16be"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(utils::FindDataType(name), nullptr);
    EXPECT_EQ(utils::TypeToQua(name), 1);
    auto d = buf2TypeValue(name, std::vector<std::uint8_t>{1, 2, 3, 4}, std::nullopt);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), kErrUnknownType);
    auto e = writeTypeConvertFromString(name, Value("1"));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "writeTypeConvertFromString无相应类型:" + std::string(name));
  }
}

}  // namespace
}  // namespace services
