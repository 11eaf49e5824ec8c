// Ordering of data points by protocol address, used by request planning. Pure; any thread.
#pragma once

#include <vector>

#include "models/models.h"

namespace utils {

using TagList = std::vector<models::Tag>;

// A copy of `tags` sorted by Offset ascending. Offset is the only key: entries with equal
// offsets come out in an unspecified order. Pass an rvalue to sort in place without a copy.
TagList SortTagByOffset(TagList tags);

}  // namespace utils
