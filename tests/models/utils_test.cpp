/*
 * Checks the unit count TypeToQua gives per data type name: 2 for the 32-bit float and integer
 * names, 4 for the double names, and 1 for every other name, including wrong case, a trailing
 * space, an unknown minus suffix and the empty string.
 */
#include <gtest/gtest.h>

#include "utils/type2qua.h"

namespace utils {
namespace {

TEST(TypeToQua, CountsUnitsPerDataType) {
  struct Case {
    const char* type;
    std::int64_t count;
  };
  const Case cases[] = {
      {"FloatBE", 2},   {"FloatLE", 2},   {"FloatBE-", 2}, {"FloatLE-", 2}, {"Int32BE", 2},
      {"Int32LE", 2},   {"UInt32BE", 2},  {"UInt32LE", 2}, {"DoubleBE", 4}, {"DoubleLE", 4},
      {"DoubleBE-", 4}, {"DoubleLE-", 4}, {"UInt8", 1},    {"Int8", 1},     {"UInt16BE", 1},
      {"Int16LE", 1},   {"Boolean", 1},   {"BCD", 1},      {"HEX", 1},      {"String", 1},
      {"", 1},          {"floatbe", 1},   {"FloatBE ", 1}, {"Int32BE-", 1}, {"Double", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeToQua(c.type), c.count) << '"' << c.type << '"';
}

}  // namespace
}  // namespace utils
