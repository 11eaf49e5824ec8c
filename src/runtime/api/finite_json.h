// Whether a JSON value can be written as JSON text at all, and the text itself.
//
// A float member that is NaN or infinite has no JSON form; the encoders refuse such a value with
// "json: unsupported value: non-finite number" instead of letting nlohmann write "null" for it.
// Invalid UTF-8 in strings is written as U+FFFD rather than failing.
// Header-only, like bounded_json.h, so that the REST client and the WebSocket connection share it
// without linking to each other. Pure; any thread.
#pragma once

#include <cmath>
#include <exception>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace api {

// True when a float anywhere in `v` (members and elements included, at any depth) is NaN or
// infinite. The depth is bounded by the parsers (bounded_json.h) for values read from outside.
inline bool HasNonFinite(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return !std::isfinite(v.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& e : v)
        if (HasNonFinite(e)) return true;
      return false;
    default:
      return false;
  }
}

// `v` as compact JSON text, or the error text of a value that has none.
inline std::expected<std::string, std::string> DumpFinite(const nlohmann::json& v) {
  if (HasNonFinite(v)) return std::unexpected("json: unsupported value: non-finite number");
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace api
