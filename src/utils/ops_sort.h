// Ordering of a command's write operations by protocol address, used when grouping writes.
// Pure; any thread.
#pragma once

#include <vector>

#include "models/models.h"

namespace utils {

using OpList = std::vector<models::Op>;

// A copy of `ops` sorted by Offset ascending. Offset is the only key: entries with equal
// offsets come out in an unspecified order. Pass an rvalue to sort in place without a copy.
OpList SortOpByOffset(OpList ops);

}  // namespace utils
