// The text of values in the driver's log lines: numbers of every width as decimal numbers (the
// 8-bit ones too, never as characters), absent values as <nil>.
#include <utility>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/modbus/internal.h"

namespace {

TEST(RenderValue, EveryScalarKind) {
  struct Case {
    driver::Value v;
    std::string text;
  };
  const Case cases[] = {
      {driver::Value(), "<nil>"},
      {driver::Value(true), "true"},
      {driver::Value(std::int8_t{-5}), "-5"},
      {driver::Value(std::int8_t{65}), "65"},
      {driver::Value(std::uint8_t{200}), "200"},
      {driver::Value(std::int16_t{-32768}), "-32768"},
      {driver::Value(std::uint16_t{65535}), "65535"},
      {driver::Value(std::int32_t{-7}), "-7"},
      {driver::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {driver::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {driver::Value(1.5), "1.5"},
      {driver::Value(std::string("ab")), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::RenderValue(c.v), c.text) << c.text;
}

TEST(RenderBytes, DecimalNumbersInBrackets) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{0}, "[0]"},
      {{9, 10, 99, 100, 255}, "[9 10 99 100 255]"},
      {{0, 1, 0, 0, 0, 5, 1, 3, 2, 171, 205}, "[0 1 0 0 0 5 1 3 2 171 205]"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::RenderBytes(c.bytes), c.text) << c.text;
  // Every value, as the standard library writes it.
  std::vector<std::uint8_t> all(256);
  std::string want = "[";
  for (unsigned v = 0; v < 256; ++v) {
    all[v] = static_cast<std::uint8_t>(v);
    want += (v ? " " : "") + std::to_string(v);
  }
  EXPECT_EQ(services::RenderBytes(all), want + "]");
}

}  // namespace
