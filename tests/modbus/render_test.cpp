// The text of values in the driver's log lines: numbers of every width as decimal numbers (the
// 8-bit ones too, never as characters), absent values as <nil>.
#include <utility>

#include <cstdint>
#include <limits>
#include <string>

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

}  // namespace
