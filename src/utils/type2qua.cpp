#include "utils/type2qua.h"

namespace utils {

std::int64_t TypeToQua(std::string_view t) noexcept {
  if (t == "FloatBE" || t == "FloatLE" || t == "FloatBE-" || t == "FloatLE-" || t == "Int32BE" ||
      t == "Int32LE" || t == "UInt32BE" || t == "UInt32LE") {
    return 2;
  }
  if (t == "DoubleBE" || t == "DoubleLE" || t == "DoubleBE-" || t == "DoubleLE-") return 4;
  return 1;
}

}  // namespace utils
