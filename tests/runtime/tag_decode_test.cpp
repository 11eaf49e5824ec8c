/*
 * Checks DecodeTag, which reads a tag's conditioning members from a driver Value. Most inputs come
 * from JSON text through FromJson, and some are built directly with integer or float kinds. The
 * tests cover exact-then-case-insensitive member names, null treated like absent, wrong kinds
 * refused with the dotted path of the member, and fixed held to the int32 range.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/driver/driver.h"

namespace driver {
namespace {

// parse throws on malformed text, so every case here is well-formed JSON.
std::expected<Tag, std::string> Decode(const char* json_text) {
  return DecodeTag(FromJson(nlohmann::json::parse(json_text)));
}

TEST(DecodeTag, ReadsTheConditioningMembersOfAWholeTagRecord) {
  // Members that are not about conditioning, such as offset, area and dataType, are ignored. fixed
  // given as 1.0 is accepted because it is integral.
  auto t = Decode(R"({"id":"p1","name":"压力","Value":null,"offset":3,"area":3,
      "dataType":"UInt16BE","tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100},
      "fixed":1.0,"mod":2,"range":{"minValue":0,"maxValue":150,"active":"boundary"}})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->ID, "p1");
  EXPECT_EQ(t->Name, "压力");
  ASSERT_TRUE(t->TagValue);
  EXPECT_EQ(t->TagValue->MaxRaw, 4000.0);
  EXPECT_EQ(t->TagValue->MinValue, 0.0);
  EXPECT_EQ(t->Fixed, 1);
  EXPECT_EQ(t->Mod, 2.0);
  ASSERT_TRUE(t->Range);
  EXPECT_EQ(t->Range->Active, "boundary");
  EXPECT_FALSE(t->Range->FixedValue);
}

TEST(DecodeTag, NamesMatchExactlyFirstThenIgnoringCase) {
  auto t = Decode(R"({"ID":"a","FIXED":2,"TagValue":{"MINRAW":1},"Range":{"Active":"fixed"}})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->ID, "a");
  EXPECT_EQ(t->Fixed, 2);
  EXPECT_EQ(t->TagValue->MinRaw, 1.0);
  EXPECT_EQ(t->Range->Active, "fixed");
  // When both an exact and a case-variant name are present, the exact name wins, giving 3.
  auto both = Decode(R"({"fixed":3,"Fixed":4})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Fixed, 3);
}

TEST(DecodeTag, NullAndAbsentMeanNotSet) {
  auto t = Decode(R"({"id":"a","tagValue":null,"fixed":null,"mod":null,"range":null})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->TagValue);
  EXPECT_FALSE(t->Fixed);
  EXPECT_FALSE(t->Mod);
  EXPECT_FALSE(t->Range);
  // An empty object decodes to a tag with an empty ID.
  auto empty = Decode(R"({})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, "");
}

TEST(DecodeTag, WrongKindsFailNamingTheMember) {
  struct Case {
    const char* json;
    const char* member;
  };
  const Case cases[] = {
      {R"({"fixed":"2"})", "Tag.fixed"},
      {R"({"fixed":2.5})", "Tag.fixed"},
      {R"({"fixed":3000000000})", "Tag.fixed"},
      {R"({"fixed":-2147483649})", "Tag.fixed"},
      {R"({"fixed":true})", "Tag.fixed"},
      {R"({"mod":"0.1"})", "Tag.mod"},
      {R"({"id":5})", "Tag.id"},
      {R"({"tagValue":{"minRaw":"0"}})", "Tag.tagValue.minRaw"},
      {R"({"tagValue":[1]})", "Tag.tagValue"},
      {R"({"range":{"active":1}})", "Tag.range.active"},
      {R"({"range":{"fixedValue":"x"}})", "Tag.range.fixedValue"},
      {R"({"range":"boundary"})", "Tag.range"},
  };
  for (const auto& c : cases) {
    auto t = Decode(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_NE(t.error().find(c.member), std::string::npos) << t.error();
  }
  // The full message gives the number, the dotted member path and the target type int32.
  EXPECT_EQ(Decode(R"({"fixed":2.5})").error(),
            "json: cannot unmarshal number 2.5 into struct field Tag.fixed of type int32");
  // A top-level value that is not an object is refused.
  EXPECT_FALSE(Decode(R"("text")"));
}

TEST(DecodeTag, Int32LimitsAndIntegerKinds) {
  EXPECT_EQ(Decode(R"({"fixed":-2147483648})")->Fixed, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(Decode(R"({"fixed":2147483647})")->Fixed, std::numeric_limits<std::int32_t>::max());
  // A driver may also build the record with integer kinds.
  Object o{{"fixed", Value(std::int64_t{-1})}, {"mod", Value(std::uint16_t{3})}};
  auto t = DecodeTag(Value(std::move(o)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Fixed, -1);
  EXPECT_EQ(t->Mod, 3.0);
  // 2^40 is far outside int32, so the tag is refused.
  Object big{{"fixed", Value(std::uint64_t{1} << 40)}};
  EXPECT_FALSE(DecodeTag(Value(std::move(big))));
  // Floats just past either limit: 2^31 is what int32's maximum rounds to as a float.
  for (float f : {2147483648.0f, -2147483904.0f}) {
    Object o32{{"fixed", Value(f)}};
    EXPECT_FALSE(DecodeTag(Value(std::move(o32)))) << f;
  }
  Object lowest{{"fixed", Value(-2147483648.0f)}};
  EXPECT_EQ(DecodeTag(Value(std::move(lowest)))->Fixed, std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace driver
