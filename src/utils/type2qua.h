// Register count of a data type name: how many units (16-bit registers, or bits in a bit area)
// a value of that type occupies when a data point gives no length of its own. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// The `registers` of the name's row in the data type table (data_types.h): 2 for the 32-bit
// types, 4 for the 64-bit doubles, 1 for the others; 1 for an unknown name, the empty name
// included. Names are compared exactly (case-sensitive).
std::int64_t TypeToQua(std::string_view t) noexcept;

}  // namespace utils
