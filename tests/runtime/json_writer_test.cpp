/*
 * Checks the JSON writer by comparing its output with expected text for numbers, strings and whole
 * values. The number and string tables pin down formatting and escaping case by case.
 * ReferenceString restates the string rules one byte at a time, and a randomized test compares
 * AppendString against it over many short inputs. The last test builds nested arrays and objects
 * through AppendValue and checks that a NaN anywhere makes it fail with an error message.
 */
#include "runtime/conditioning/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <random>

namespace conditioning::json {
namespace {

using driver::Array;
using driver::Object;
using driver::Value;

// AppendDouble appends, so starting from an empty string leaves exactly the number's text.
std::string Num(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

// The table fixes the rule: plain decimals from 1e-6 up to below 1e21, exponent form outside that
// range, and the fewest digits that still round-trip. So 0.1 + 0.2 needs 17 significant digits.
// 2^64 keeps only its shortest 17 digits and is padded with zeros, not printed as the exact
// integer.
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
  // Streaming the wanted text into the failure message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.want;
  std::string s;
  // The float overload uses the float's own shortest digits, so 0.1f prints as 0.1 rather than as
  // its widened double value.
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
      {"", R"("")"},
      {"\b\f\x7f", "\"\\b\\f\x7f\""},  // DEL passes as it is
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A passes
      {"\xf0\x9f\x98\x80!", "\"\xf0\x9f\x98\x80!\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\x80x", R"("\ufffdx")"},                              // lone continuation
      // Runs longer than one eight-byte step, a byte to escape at every position of one.
      {"abcdefgh12345678", R"("abcdefgh12345678")"},
      {"abcdefg\"", R"("abcdefg\"")"},
      {"abcdefgh\\ijklmno", R"("abcdefgh\\ijklmno")"},
      {"0123456789<>&\x1f\"\\", R"("0123456789\u003c\u003e\u0026\u001f\"\\")"},
      {"读取数据,返回值: [0 1 2]", "\"读取数据,返回值: [0 1 2]\""},
      {"abcdefg\xe2\x80\xa8hijklmnop", R"("abcdefg\u2028hijklmnop")"},
      {"abcdefgh\xe6\xb8", R"("abcdefgh\ufffd\ufffd")"},
      {"ABCDEFGH!#$%'()*+,-./:;=?@[]^_`{|}~", R"("ABCDEFGH!#$%'()*+,-./:;=?@[]^_`{|}~")"},
  };
  // A fresh string per case, so the output must be exactly the quoted text.
  for (const auto& c : cases) {
    std::string s;
    AppendString(s, c.in);
    EXPECT_EQ(s, c.want);
  }
}

// The escaping rules one byte at a time, written for reading rather than speed.
std::string ReferenceString(std::string_view s) {
  // The opening quote goes in first, and the closing quote is added on return.
  std::string out = "\"";
  // This is true only for a byte of the form 10xxxxxx inside the text. A position past the end
  // reads as false, so a sequence cut short at the end gets no length.
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      static const std::map<unsigned char, std::string> kShort = {
          {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
          {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
      if (auto it = kShort.find(c); it != kShort.end()) {
        out += it->second;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // len stays 0 unless the lead byte and all its continuations form one valid sequence.
    std::size_t len = 0;
    // b1 is 0 when no byte follows, but the cont checks already fail then, so this 0 never picks a
    // length.
    const auto b1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // C0 and C1 are left out because they would be overlong. For example, "\xc0\xaf" gives two
    // replacements: the lead is refused, and then 0xAF is a lone continuation.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
    // An E0 lead with a second byte below A0 is overlong. An ED lead with a second byte of A0 or
    // above encodes a surrogate, so "\xed\xa0\x80" yields three replacements.
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b1 < 0xA0) &&
        !(c == 0xED && b1 >= 0xA0))
      len = 3;
    // An F0 lead with a second byte below 90 is overlong, and an F4 lead with 90 or above lies
    // past U+10FFFF. Leads F5 to FF never match.
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
        !(c == 0xF0 && b1 < 0x90) && !(c == 0xF4 && b1 >= 0x90))
      len = 4;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && b1 == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      // A valid sequence is copied byte for byte.
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out + "\"";
}

// Starting from "prefix" checks that AppendString appends and does not overwrite what is already
// there.
TEST(JsonWriter, StringsAgreeWithTheByteByByteRulesOnRandomTexts) {
  // Texts drawn mostly from the bytes that matter (escapes, UTF-8 leads and continuations,
  // U+2028's bytes) between plain letters, at every length up to 40.
  const unsigned char kPool[] = {'a',  'b',  ' ',  '~',  '"',  '\\', '<',  '>',  '&',  0x00,
                                 0x1f, 0x20, 0x7f, 0x80, 0xa8, 0xa9, 0xbf, 0xc0, 0xc2, 0xdf,
                                 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x9f, 0x90};
  // A fixed seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    // round % 41 cycles the length through 0 to 40.
    std::string in(static_cast<std::size_t>(round % 41), '\0');
    for (auto& ch : in) {
      // About one byte in three is a letter from 'c' to 'v'; the rest come from the pool.
      ch = rng() % 3 == 0 ? static_cast<char>('c' + rng() % 20)
                          : static_cast<char>(kPool[rng() % sizeof kPool]);
    }
    std::string got = "prefix";
    AppendString(got, in);
    // PrintToString shows the input with its bytes escaped, and ASSERT stops at the first
    // mismatch.
    ASSERT_EQ(got, "prefix" + ReferenceString(in)) << testing::PrintToString(in);
  }
}

// The inner object is built as b then a and written as a then b, so object keys come out sorted.
// uint64 max prints exactly as an integer, unlike 2^64 held as a double.
TEST(JsonWriter, ValuesOfEveryKind) {
  Object inner{{"b", Value(std::int8_t{-3})}, {"a", Value(true)}};
  Array arr{Value(), Value(std::uint64_t{18446744073709551615u}), Value(0.1f), Value("x"),
            Value(std::move(inner))};
  std::string s;
  ASSERT_TRUE(AppendValue(s, Value(std::move(arr))));
  EXPECT_EQ(s, R"([null,18446744073709551615,0.1,"x",{"a":true,"b":-3}])");

  std::string bad;
  // A NaN nested inside an array still fails the whole call, and that error is what the caller
  // gets back.
  auto st = AppendValue(bad, Value(Array{Value(std::numeric_limits<double>::quiet_NaN())}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace conditioning::json
