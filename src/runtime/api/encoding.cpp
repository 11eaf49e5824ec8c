// URL building, query and JSON encoding, answer records: the pure half of the REST client.
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/api/bounded_json.h"
#include "runtime/api/client.h"
#include "runtime/api/encoding.h"
#include "runtime/api/finite_json.h"

namespace api {

namespace {

// Turns request parts into wire text and answer bodies back into records. PathEscape, QueryEscape
// and EncodeQuery build the path and query that Url::String joins to scheme and host; Body::Encode
// picks the bytes sent for a request, and Out::Decode parses an answer before handing it to the
// caller's destination. The from_json overloads read answer records through member() and field(),
// which look names up leniently and throw on a wrong JSON kind, so that Out can turn the throw
// into an error text.
constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Each byte becomes two upper-case hex digits, high nibble first: a space (0x20) gives "%20".
void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Thrown as std::invalid_argument, which Out::Decode and the decoding lambda catch as
// std::exception and return as the error text.
[[noreturn]] void kindError(const nlohmann::json& j, std::string_view key, std::string_view want) {
  throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) +
                              " into field \"" + std::string(key) + "\" of type " +
                              std::string(want));
}

// False for null, which leaves a record as it is.
bool requireObject(const nlohmann::json& j, std::string_view type) {
  // A null record is not an error and leaves every field of the destination as it was.
  if (j.is_null()) return false;
  if (!j.is_object())
    throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) +
                                " into value of type " + std::string(type));
  return true;
}

// Exact name first, then case-insensitive; null counts as absent.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* found = nullptr;
  // The exact key is tried first. Only if it is missing are the members scanned in the object's
  // own key order, and the first case-insensitive match is taken.
  if (auto it = j.find(key); it != j.end()) {
    found = &*it;
  } else {
    for (auto it2 = j.begin(); it2 != j.end(); ++it2)
      if (iequals(it2.key(), key)) {
        found = &*it2;
        break;
      }
  }
  // A member that is present but null is reported as absent, so the caller keeps its old value.
  return found && !found->is_null() ? found : nullptr;
}

void field(const nlohmann::json& j, std::string_view key, std::string& out) {
  if (auto m = member(j, key)) {
    if (!m->is_string()) kindError(*m, key, "string");
    out = m->get<std::string>();
  }
}

void field(const nlohmann::json& j, std::string_view key, std::int64_t& out) {
  if (auto m = member(j, key)) {
    // Integer values that fit int64 are accepted. A float such as 1.5, or an unsigned value such
    // as 9223372036854775808 that is above the int64 maximum, throws instead.
    if (m->is_number_integer() &&
        !(m->is_number_unsigned() &&
          m->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      out = m->get<std::int64_t>();
    else
      kindError(*m, key, "int64");
  }
}

void field(const nlohmann::json& j, std::string_view key, nlohmann::json& out) {
  if (auto m = member(j, key)) out = *m;
}

template <class T>
void field(const nlohmann::json& j, std::string_view key, std::vector<T>& out) {
  if (auto m = member(j, key)) {
    if (!m->is_array()) kindError(*m, key, "array");
    // The old contents are dropped only when the member is an array. An absent or null member
    // leaves the vector untouched.
    out.clear();
    out.reserve(m->size());
    for (const auto& e : *m) {
      T v{};
      if constexpr (std::is_same_v<T, std::string>) {
        // A null element still adds an element, default-constructed, so positions in "columns" and
        // "values" stay aligned.
        if (!e.is_null()) {
          if (!e.is_string()) kindError(e, key, "string");
          v = e.get<std::string>();
        }
      } else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) {
        if (!e.is_null()) {
          if (!e.is_array()) kindError(e, key, "array");
          v.assign(e.begin(), e.end());
        }
      } else {
        if (!e.is_null()) from_json(e, v);
      }
      out.push_back(std::move(v));
    }
  }
}

}  // namespace

// Compares byte by byte after tolower, so only ASCII letters match across case; sizes must be
// equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // "a b?" becomes "a%20b%3F". Since "/" is kept, "x/y" yields two path segments.
  for (unsigned char c : s) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        out += static_cast<char>(c);
        break;
      default:
        if (unreserved(c))
          out += static_cast<char>(c);
        else
          appendPercent(out, c);
    }
  }
  return out;
}

// "a b&c" becomes "a+b%26c". Unlike PathEscape, "/" and "=" are percent-encoded here.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendPercent(out, c);
  }
  return out;
}

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // Any colon is taken as an IPv6 address: "::1" with port 8080 gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string Url::String() const {
  // Only the path is escaped here. The host and rawQuery are inserted exactly as given.
  std::string out = scheme + "://" + host + "/" + PathEscape(path);
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

bool IsJsonContentType(std::string_view ct) {
  // Parameters after ";" are dropped, then the rest is lower-cased and trimmed.
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json", which matches.
  std::string t(ct.substr(0, ct.find(';')));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto b = t.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  t = t.substr(b, t.find_last_not_of(" \t") - b + 1);
  auto slash = t.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type(t.data(), slash), sub(t.data() + slash + 1, t.size() - slash - 1);
  // Only the application and text top-level types qualify, so "image/x+json" is false.
  if (type != "application" && type != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

std::expected<std::string, std::string> EncodeJson(const nlohmann::json& v) {
  return DumpFinite(v);
}

std::expected<std::optional<std::string>, std::string> Body::Encode() const {
  // The order of the checks sets precedence: no value, then raw text, then JSON null, string,
  // object or array. Any other JSON kind falls through to the error.
  if (std::holds_alternative<std::monostate>(v_)) return std::nullopt;
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  const auto& j = std::get<nlohmann::json>(v_);
  if (j.is_null()) return std::nullopt;
  // A JSON string is sent as its bare text, without quotes, while an object or array goes through
  // EncodeJson.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() || j.is_array()) {
    auto text = EncodeJson(j);
    if (!text) return std::unexpected(text.error());
    return *text;
  }
  return std::unexpected(std::string("unsupported 'Body' type/value"));
}

Status Out::Decode(std::string_view body) const {
  // Without a destination the body is never parsed, so even a malformed answer succeeds.
  if (!fn_) return {};
  try {
    // Parser and destination exceptions both end in the catch below as the returned error text.
    auto doc = ParseJson(body);
    if (!doc) return std::unexpected(doc.error());
    return fn_(*doc);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void from_json(const nlohmann::json& j, AuthToken& v) {
  // Each from_json assigns only the members found, so a partial answer keeps the other fields'
  // earlier values.
  if (!requireObject(j, "AuthToken")) return;
  field(j, "expires", v.Expires);
  field(j, "token", v.Token);
}

void from_json(const nlohmann::json& j, RealTimeData& v) {
  if (!requireObject(j, "RealTimeData")) return;
  field(j, "tagId", v.TagId);
  field(j, "uid", v.Uid);
  field(j, "time", v.Time);
  field(j, "value", v.Value);
}

void from_json(const nlohmann::json& j, Series& v) {
  if (!requireObject(j, "Series")) return;
  field(j, "name", v.Name);
  field(j, "columns", v.Columns);
  field(j, "values", v.Values);
}

void from_json(const nlohmann::json& j, Results& v) {
  if (!requireObject(j, "Results")) return;
  field(j, "series", v.series);
}

void from_json(const nlohmann::json& j, QueryData& v) {
  if (!requireObject(j, "QueryData")) return;
  field(j, "results", v.results);
}

// Every field is written, even an empty string, zero time or a null value.
void to_json(nlohmann::json& j, const RealTimeData& v) {
  j = nlohmann::json{{"tagId", v.TagId}, {"uid", v.Uid}, {"time", v.Time}, {"value", v.Value}};
}

void to_json(nlohmann::json& j, const Series& v) {
  j = nlohmann::json{{"name", v.Name}, {"columns", v.Columns}, {"values", v.Values}};
}

void to_json(nlohmann::json& j, const Results& v) {
  j = nlohmann::json{{"series", v.series}};
}

void to_json(nlohmann::json& j, const QueryData& v) {
  j = nlohmann::json{{"results", v.results}};
}

}  // namespace api
