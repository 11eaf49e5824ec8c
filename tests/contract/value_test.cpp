/*
 * Checks the driver Value type through its public surface. Each constructor yields its own Kind,
 * and numbers of different widths compare unequal. JSON input turns every number into F64, and
 * copying a Value that holds a container shares that container.
 */
#include "runtime/driver/value.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace driver {
namespace {

TEST(Value, KeepsKindsApart) {
  // Each case pairs a constructor call with the Kind it must report; the U64 case uses the largest
  // unsigned 64-bit value.
  struct Case {
    Value v;
    Value::Kind kind;
  };
  const Case cases[] = {
      {Value(), Value::Kind::Null},
      {Value(true), Value::Kind::Bool},
      {Value(std::int8_t{-1}), Value::Kind::I8},
      {Value(std::uint8_t{1}), Value::Kind::U8},
      {Value(std::int16_t{-2}), Value::Kind::I16},
      {Value(std::uint16_t{2}), Value::Kind::U16},
      {Value(std::int32_t{-3}), Value::Kind::I32},
      {Value(std::uint32_t{3}), Value::Kind::U32},
      {Value(std::int64_t{-4}), Value::Kind::I64},
      {Value(std::uint64_t{18446744073709551615u}), Value::Kind::U64},
      {Value(0.1f), Value::Kind::F32},
      {Value(0.1), Value::Kind::F64},
      {Value("x"), Value::Kind::String},
      {Value(Array{Value(1.0)}), Value::Kind::Array},
      {Value(Object{{"a", Value(1.0)}}), Value::Kind::Object},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.kind(), c.kind);
  EXPECT_TRUE(Value(std::uint8_t{1}).is_number());
  EXPECT_FALSE(Value(true).is_number());
  // Equality compares the kind as well as the number, so a U8 holding 1 and an I8 holding 1
  // differ.
  EXPECT_FALSE(Value(std::uint8_t{1}) == Value(std::int8_t{1}));
}

TEST(Value, JsonAnyRuleMakesNumbersDoubles) {
  auto j = nlohmann::json::parse(R"({"a":5,"b":[1,"x",null,true],"c":{"d":2.5},"e":null})");
  Value v = FromJson(j);
  ASSERT_TRUE(v.is_object());
  // The integer literal 5 comes back as F64, which is why Dump prints it as 5.0 further down.
  EXPECT_EQ(v.find("a")->kind(), Value::Kind::F64);
  EXPECT_TRUE(v.find("e")->is_null());
  EXPECT_EQ(v.find("b")->array()->size(), 4u);
  EXPECT_EQ(*v.find("c")->find("d"), Value(2.5));
  EXPECT_EQ(Dump(v), R"({"a":5.0,"b":[1.0,"x",null,true],"c":{"d":2.5},"e":null})");
}

TEST(Value, CopiesShareImmutableContainers) {
  Value a(Object{{"k", Value("v")}});
  Value b = a;
  // Comparing the container handles checks that the copy refers to the same object as the
  // original; equality of a and b would also hold for a deep copy.
  EXPECT_EQ(a.object(), b.object());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace driver
