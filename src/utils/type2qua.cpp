/*
 * Looks up a type's register count in the data type table, defaulting to one when the name is
 * unknown.
 */
#include "utils/type2qua.h"

#include "utils/data_types.h"

namespace utils {

std::int64_t TypeToQua(std::string_view t) noexcept {
  const DataTypeInfo* info = FindDataType(t);
  return info ? info->registers : 1;
}

}  // namespace utils
