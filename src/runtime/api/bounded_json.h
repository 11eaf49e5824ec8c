// JSON parsing of outside input with a nesting bound.
//
// nlohmann's parser itself is iterative, but copying, dumping and comparing a value recurse once
// per level, so a value nested deeply enough overflows the stack later, far from the parse. These
// helpers refuse such a document while it is parsed, before any deep value exists: a document
// nested deeper than the bound is an ordinary parse error ("nested deeper than N levels").
//
// Header-only so that the WebSocket connection, the REST client and the control channel share it
// without linking to each other. Pure; nothing throws out of it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace api {

// Containers (objects and arrays) allowed inside one another; the configuration decoder uses
// the same figure.
inline constexpr std::size_t kMaxJsonDepth = 1000;

namespace detail {

// nlohmann's own DOM builder with a depth counter in front of it.
class BoundedSax {
 public:
  using json = nlohmann::json;
  BoundedSax(json& out, std::size_t maxDepth) : dom_(out, false), max_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return dom_.parse_error(pos, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (depth_ >= max_) {
      error_ = "nested deeper than " + std::to_string(max_) + " levels";
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t max_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace detail

// Parses `text` as one JSON document (nothing but white space may follow it when `whole`; the
// first value only otherwise, as a stream decoder reads it). The error is the parser's text.
inline std::expected<nlohmann::json, std::string> ParseJson(std::string_view text,
                                                            bool whole = true,
                                                            std::size_t maxDepth = kMaxJsonDepth) {
  nlohmann::json out;
  detail::BoundedSax sax(out, maxDepth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    // The partial value is dropped here; nlohmann destroys values without recursion.
    return std::unexpected(sax.error().empty() ? std::string("json: invalid document")
                                               : sax.error());
  }
  return out;
}

}  // namespace api
