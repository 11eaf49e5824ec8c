/*
 * Sorts data points by Offset with std::sort, so equal offsets keep no guaranteed order.
 */
#include "utils/tags_sort.h"

#include <algorithm>

namespace utils {

TagList SortTagByOffset(TagList tags) {
  std::sort(tags.begin(), tags.end(),
            [](const models::Tag& a, const models::Tag& b) { return a.Offset < b.Offset; });
  return tags;
}

}  // namespace utils
