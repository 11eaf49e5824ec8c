// Text helpers of the REST client's encoding half that other parts of the runtime share.
// Pure; any thread.
#pragma once

#include <string_view>

namespace api {

// True when `a` and `b` have the same length and their bytes match without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace api
