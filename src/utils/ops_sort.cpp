/*
 * Returns the given operations sorted by ascending Offset, taken by value.
 */
#include "utils/ops_sort.h"

#include <algorithm>

namespace utils {

OpList SortOpByOffset(OpList ops) {
  // std::sort is not stable: ops with equal Offset may swap their relative order.
  std::sort(ops.begin(), ops.end(),
            [](const models::Op& a, const models::Op& b) { return a.Offset < b.Offset; });
  return ops;
}

}  // namespace utils
