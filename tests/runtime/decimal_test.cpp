/*
 * Checks the decimal type's parsing, arithmetic, division, rounding, comparison and conversions to
 * and from double, float and integers. One test replays a case file produced by an independent
 * reference, another checks 400000 generated doubles against the shortest text that to_chars
 * prints, and the rest pin rounding rules and extreme ranges with fixed examples. Results are
 * compared with Compare rather than by text, so equal values written with different scales, such
 * as 1e301 and "10e300", match.
 */
#include "runtime/conditioning/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace conditioning::decimal {
namespace {

// A failed parse records a test failure and returns the default Decimal, so the case goes on;
// tests below use that default as zero.
Decimal D(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

// The from_chars result is ignored: text that does not parse leaves 0.
double ParseDouble(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Cases computed by tests/runtime/gen_decimal_cases.py with Python's decimal and fractions.
TEST(Decimal, MatchesIndependentReference) {
  std::ifstream in(DECIMAL_CASES);
  ASSERT_TRUE(in) << DECIMAL_CASES;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string op, a, b, r;
    ls >> op >> a >> b >> r;
    SCOPED_TRACE(line);
    ++n;
    if (op == "add") {
      EXPECT_EQ(Compare(D(a) + D(b), D(r)), 0) << (D(a) + D(b)).String();
    } else if (op == "sub") {
      EXPECT_EQ(Compare(D(a) - D(b), D(r)), 0) << (D(a) - D(b)).String();
    } else if (op == "mul") {
      EXPECT_EQ(Compare(D(a) * D(b), D(r)), 0) << (D(a) * D(b)).String();
    } else if (op == "div") {
      EXPECT_EQ(Compare(D(a).Div(D(b)), D(r)), 0) << D(a).Div(D(b)).String();
    } else if (op == "round") {
      Decimal got = D(a).Round(std::stoi(b));
      EXPECT_EQ(Compare(got, D(r)), 0) << got.String();
    } else if (op == "cmp") {
      EXPECT_EQ(Compare(D(a), D(b)), std::stoi(r));
    } else if (op == "todouble") {
      EXPECT_EQ(D(a).ToDouble(), ParseDouble(b));
    } else if (op == "fromdouble") {
      auto got = Decimal::FromDouble(ParseDouble(a));
      ASSERT_TRUE(got);
      EXPECT_EQ(Compare(*got, D(b)), 0) << got->String();
    } else {
      ADD_FAILURE() << "unknown case";
    }
  }
  // More than 6000 lines guards against a file that was cut short or read only partly.
  EXPECT_GT(n, 6000);
}

// The fast path of FromDouble must agree with the shortest form printed by to_chars.
TEST(Decimal, FromDoubleAgreesWithShortestForm) {
  // The fixed seed 7 makes all 400000 values the same on every run.
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int> digits(-999999, 999999);
  std::uniform_int_distribution<int> scale(0, 12);
  for (int i = 0; i < 400000; ++i) {
    double v;
    if (i % 2 == 0) {
      // Even rounds make short decimals such as -123456 / 10^4 = -12.3456.
      v = digits(gen) / std::pow(10.0, scale(gen));
    } else {
      // Odd rounds take random bit patterns; NaN and infinities are skipped.
      v = std::bit_cast<double>(gen());
      if (!std::isfinite(v)) continue;
      int e = 0;
      // Every other one of these near 1, where configured factors live.
      if (i % 4 == 1) v = std::ldexp(std::frexp(v, &e), 10 - (i % 60));
    }
    char buf[64];
    // Scientific format without a precision prints the shortest digits that read back as v.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    auto want = Decimal::Parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    auto got = Decimal::FromDouble(v);
    ASSERT_TRUE(got && want);
    ASSERT_EQ(Compare(*got, *want), 0) << buf << " got " << got->String();
    // Beyond matching the shortest form, the value must convert back to exactly v.
    ASSERT_EQ(got->ToDouble(), v) << buf;
  }
}

TEST(Decimal, FloatsEnterByTheirOwnShortestForm) {
  struct Case {
    float f;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},     {21.345f, "21.345"},       {-3.4028235e38f, "-3.4028235e38"},
      {1e-45f, "1e-45"}, {16777216.0f, "16777216"}, {123.0f, "123"}};
  for (const auto& c : cases) {
    auto d = Decimal::FromFloat(c.f);
    ASSERT_TRUE(d);
    EXPECT_EQ(Compare(*d, D(c.want)), 0) << c.want << " got " << d->String();
  }
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromDouble(-std::numeric_limits<double>::infinity()));
}

TEST(Decimal, IntegersAreExactAtEveryWidth) {
  EXPECT_EQ(Decimal::FromUint(18446744073709551615u).String(), "18446744073709551615");
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<std::int64_t>::min()).String(),
            "-9223372036854775808");
  // 2^53 + 1 is not a double: the nearest one is 2^53.
  EXPECT_EQ(Decimal::FromInt(9007199254740993).ToDouble(), 9007199254740992.0);
  // 2^64 − 1 is not a double either; the nearest is 2^64.
  EXPECT_EQ(Decimal::FromUint(18446744073709551615u).ToDouble(), 18446744073709551616.0);
}

// Trailing zeros are dropped from the sixteen places: 1234/4000 prints 0.3085. Dividing by the
// default Decimal gives 0.
TEST(Decimal, DivisionKeepsSixteenPlacesRoundingHalfAway) {
  EXPECT_EQ(D("2").Div(D("3")).String(), "0.6666666666666667");
  EXPECT_EQ(D("-2").Div(D("3")).String(), "-0.6666666666666667");
  EXPECT_EQ(D("1").Div(D("3")).String(), "0.3333333333333333");
  EXPECT_EQ(D("1234").Div(D("4000")).String(), "0.3085");
  // Half a unit in the 16th place moves away from zero.
  EXPECT_EQ(D("0.00000000000000005").Div(D("1")).String(), "0.0000000000000001");
  EXPECT_EQ(D("-0.00000000000000005").Div(D("1")).String(), "-0.0000000000000001");
  // 0.000000000000000049 is below half a unit in the 16th place, so it rounds to 0.
  EXPECT_EQ(D("0.000000000000000049").Div(D("1")).String(), "0");
  EXPECT_EQ(D("5").Div(Decimal()).String(), "0");
}

TEST(Decimal, RoundingHalfAwayFromZero) {
  struct Case {
    const char* in;
    int places;
    const char* want;
  };
  // Negative places round left of the point: 1235 at -1 gives 1240, and 5e300 at -301 gives 1e301,
  // written here as 10e300.
  const Case cases[] = {{"30.85", 1, "30.9"},   {"-2.45", 1, "-2.5"}, {"1235", -1, "1240"},
                        {"-1235", -1, "-1240"}, {"1234", -1, "1230"}, {"0.5", 0, "1"},
                        {"-0.5", 0, "-1"},      {"0.49", 0, "0"},     {"12.5", 5, "12.5"},
                        {"999", -3, "1000"},    {"499", -3, "0"},     {"5e300", -301, "10e300"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(D(c.in).Round(c.places), D(c.want)), 0)
        << c.in << " " << c.places << " got " << D(c.in).Round(c.places).String();
  }
}

TEST(Decimal, ExtremePlacesNeitherHangNorOverflow) {
  // At the int32 limits rounding keeps the value unchanged (max) or gives 0 (min).
  EXPECT_EQ(D("123.456").Round(std::numeric_limits<std::int32_t>::max()).String(), "123.456");
  EXPECT_EQ(D("123.456").Round(std::numeric_limits<std::int32_t>::min()).String(), "0");
  EXPECT_EQ(D("1e308").Round(-400).String(), "0");
  Decimal big = D("1e300") * D("1e300");
  EXPECT_EQ(big.ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((D("-1e300") * D("1e300")).ToDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ((D("1e-300") * D("1e-300")).ToDouble(), 0.0);
}

TEST(Decimal, LargeCoefficientsRoundTripThroughTheFallback) {
  // 40 digits forces the arbitrary-precision representation; results come back when small.
  Decimal a = D("1234567890123456789012345678901234567890");
  Decimal b = D("1234567890123456789012345678901234567889");
  // The difference of two 40-digit values comes back as a plain 1.
  EXPECT_EQ((a - b).String(), "1");
  EXPECT_EQ((a * D("0.1")).String(), "123456789012345678901234567890123456789");
  // a is about 1.23·10^39, so rounding at 10^39 gives exactly 10^39.
  EXPECT_EQ(a.Round(-39).String(), "1000000000000000000000000000000000000000");
  EXPECT_EQ(Compare(a, b), 1);
  // Subtracting from the default Decimal negates a, which then compares below zero.
  EXPECT_EQ(Compare(Decimal() - a, Decimal()), -1);
}

}  // namespace
}  // namespace conditioning::decimal
