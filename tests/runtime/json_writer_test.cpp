#include "runtime/conditioning/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace conditioning::json {
namespace {

using driver::Array;
using driver::Object;
using driver::Value;

std::string Num(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

TEST(JsonWriter, NumbersShortestWithExponentOnlyOutsideTheUsualRange) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {250, "250"},
      {61.8, "61.8"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789e-300, "1.23456789e-292"},
      {-0.0, "-0"},
      {0, "0"},
      {18446744073709551616.0, "18446744073709552000"},
      {0.6666666666666667, "0.6666666666666667"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.want;
  std::string s;
  AppendFloat(s, 0.1f);
  EXPECT_EQ(s, "0.1");
}

TEST(JsonWriter, StringsEscapedForHtmlAndRepairedUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"温度", "\"温度\""},
      {"bad\xff"
       "x",
       R"("bad\ufffdx")"},
      {"\xe6\xb8", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendString(s, c.in);
    EXPECT_EQ(s, c.want);
  }
}

TEST(JsonWriter, ValuesOfEveryKind) {
  Object inner{{"b", Value(std::int8_t{-3})}, {"a", Value(true)}};
  Array arr{Value(), Value(std::uint64_t{18446744073709551615u}), Value(0.1f), Value("x"),
            Value(std::move(inner))};
  std::string s;
  ASSERT_TRUE(AppendValue(s, Value(std::move(arr))));
  EXPECT_EQ(s, R"([null,18446744073709551615,0.1,"x",{"a":true,"b":-3}])");

  std::string bad;
  auto st = AppendValue(bad, Value(Array{Value(std::numeric_limits<double>::quiet_NaN())}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace conditioning::json
