/*
 * Turns a tag description into a Tag in two stages. DecodeTag(Value) takes the JSON object, reads
 * id and name as strings, and picks out tagValue, fixed, mod and range by exact or case-folded
 * member name. It hands them as a TagMembers to DecodeTag(TagMembers), which converts each present
 * member to its typed field. A null member counts as absent at both stages, and the first failure
 * returns at once as an unmarshal-style text naming the offending field.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "runtime/driver/driver.h"

namespace driver {

namespace {

// JSON kind of a value as error texts name it.
std::string KindText(const Value& v) {
  // Every kind not named here is numeric, so the default reports "number" for integers and floats
  // alike.
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
    default:
      return "number";
  }
}

// Example: a string given for fixed yields "json: cannot unmarshal string into struct field
// Tag.fixed of type int32".
std::string TypeError(const Value& v, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + KindText(v) + " into struct field " + std::string(field) +
         " of type " + std::string(type);
}

// Folds only ASCII A-Z. Every other byte, including each byte of a multibyte UTF-8 name, must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fa = a[i], fb = b[i];
    if (fa >= 'A' && fa <= 'Z') fa = static_cast<char>(fa - 'A' + 'a');
    if (fb >= 'A' && fb <= 'Z') fb = static_cast<char>(fb - 'A' + 'a');
    if (fa != fb) return false;
  }
  return true;
}

// The member named `name`: the exact name first, then any name equal but for letter case.
// Null counts as absent.
const Value* Member(const Object& o, std::string_view name) {
  const Value* found = nullptr;
  // Object uses a transparent comparator, so the exact name is found without building a
  // std::string.
  if (auto it = o.find(name); it != o.end()) {
    found = &it->second;
  } else {
    for (const auto& [k, v] : o) {
      if (EqualFold(k, name)) found = &v;  // the last in order, as a later member overwrites
    }
  }
  // The folded scan runs only when the exact name is missing, so an exact member that is null
  // hides a differently cased one: {"id":null,"ID":"x"} gives no id.
  return (found && !found->is_null()) ? found : nullptr;
}

// A number member as a double; a non-finite float has no JSON form.
std::expected<double, std::string> Number(const Value& v, std::string_view field) {
  double d = 0;
  // is_number rules out bool before to_double, which would otherwise accept it as 0 or 1.
  if (!v.is_number() || !v.to_double(d)) return std::unexpected(TypeError(v, field, "float64"));
  if (!std::isfinite(d)) return std::unexpected("json: unsupported value: " + std::to_string(d));
  return d;
}

std::expected<std::optional<double>, std::string> OptNumber(const Object& o, std::string_view key,
                                                            std::string_view field) {
  const Value* v = Member(o, key);
  // Absence is success with an empty optional. Only a present member of the wrong kind, or a
  // non-finite number, is an error.
  if (!v) return std::optional<double>();
  auto d = Number(*v, field);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

// `fixed`: any integral number within int32; a fraction or a number beyond int32 fails.
std::expected<std::int32_t, std::string> Int32(const Value& v, std::string_view field) {
  // bool and every non-numeric kind fail here, before the visit.
  if (!v.is_number()) return std::unexpected(TypeError(v, field, "int32"));
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  return std::visit(
      [&](const auto& x) -> std::expected<std::int32_t, std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(x)) return std::unexpected(std::string("json: unsupported value"));
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          std::string text(buf, r.ptr);
          // Compared as doubles: a float rounds int32's maximum up to 2^31, which would pass.
          const double d = static_cast<double>(x);
          // Examples: 3.5 fails the trunc test, 2147483648.0 exceeds kMax, and -2147483648.0
          // passes and converts exactly.
          if (d != std::trunc(d) || d < kMin || d > kMax) {
            return std::unexpected("json: cannot unmarshal number " + text + " into struct field " +
                                   std::string(field) + " of type int32");
          }
          return static_cast<std::int32_t>(x);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // cmp_less and cmp_greater compare across signedness without conversion, so a uint64
          // 4294967296 or an int64 -2147483649 is rejected rather than wrapped.
          if (std::cmp_less(x, kMin) || std::cmp_greater(x, kMax)) {
            return std::unexpected("json: cannot unmarshal number " + std::to_string(x) +
                                   " into struct field " + std::string(field) + " of type int32");
          }
          return static_cast<std::int32_t>(x);
        } else {
          return std::unexpected(TypeError(v, field, "int32"));
        }
      },
      v.storage());
}

std::expected<std::optional<std::string>, std::string> OptString(const Object& o,
                                                                 std::string_view key,
                                                                 std::string_view field) {
  const Value* v = Member(o, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(TypeError(*v, field, "string"));
  return std::optional<std::string>(*v->string());
}

}  // namespace

// The "数据点序列化错误" case of publishing (a tag that cannot be serialised) has no counterpart
// here: a Value always has a JSON form, except a non-finite float, which fails below instead.
std::expected<Tag, std::string> DecodeTag(const Value& tag_json) {
  // Anything but an object fails whole: an array gives "json: cannot unmarshal array into value of
  // type Tag".
  const Object* o = tag_json.object();
  if (!o) {
    return std::unexpected("json: cannot unmarshal " + KindText(tag_json) +
                           " into value of type Tag");
  }
  std::optional<std::string> id, name;
  // id is read before name, so when both are of the wrong kind the error names Tag.id.
  if (auto s = OptString(*o, "id", "Tag.id"); !s) {
    return std::unexpected(s.error());
  } else {
    id = std::move(*s);
  }
  if (auto s = OptString(*o, "name", "Tag.name"); !s) {
    return std::unexpected(s.error());
  } else {
    name = std::move(*s);
  }
  // TagMembers holds pointers into tag_json's members. They stay valid only while tag_json lives,
  // and the second overload consumes them before this call returns.
  TagMembers m;
  if (id) m.id = *id;
  if (name) m.name = *name;
  if (const Value* tv = Member(*o, "tagValue")) {
    // A present tagValue that is not an object fails here. fixed, mod and range pass on unchecked
    // and are judged by the second overload.
    m.tag_value = tv->object();
    if (!m.tag_value) return std::unexpected(TypeError(*tv, "Tag.tagValue", "TagValue"));
  }
  m.fixed = Member(*o, "fixed");
  m.mod = Member(*o, "mod");
  m.range = Member(*o, "range");
  return DecodeTag(m);
}

std::expected<Tag, std::string> DecodeTag(const TagMembers& members) {
  // Null counts as absent, as for a member of the JSON form.
  auto set = [](const Value* v) { return v && !v->is_null() ? v : nullptr; };
  Tag t;
  t.ID = members.id;
  t.Name = members.name;
  if (const Object* to = members.tag_value) {
    TagValue v;
    auto a = OptNumber(*to, "minValue", "Tag.tagValue.minValue");
    auto b = OptNumber(*to, "maxValue", "Tag.tagValue.maxValue");
    auto c = OptNumber(*to, "minRaw", "Tag.tagValue.minRaw");
    auto d = OptNumber(*to, "maxRaw", "Tag.tagValue.maxRaw");
    // All four bounds are read first. The first failure in the order minValue, maxValue, minRaw,
    // maxRaw is returned.
    for (auto* r : {&a, &b, &c, &d}) {
      if (!*r) return std::unexpected(r->error());
    }
    v.MinValue = *a;
    v.MaxValue = *b;
    v.MinRaw = *c;
    v.MaxRaw = *d;
    // An empty tagValue object still sets TagValue, with all four bounds absent.
    t.TagValue = v;
  }
  if (const Value* f = set(members.fixed)) {
    auto n = Int32(*f, "Tag.fixed");
    if (!n) return std::unexpected(n.error());
    t.Fixed = *n;
  }
  if (const Value* m = set(members.mod)) {
    auto d = Number(*m, "Tag.mod");
    if (!d) return std::unexpected(d.error());
    t.Mod = *d;
  }
  if (const Value* rv = set(members.range)) {
    const Object* ro = rv->object();
    // range arrives as a plain Value, so its object kind is checked here rather than by the first
    // overload.
    if (!ro) return std::unexpected(TypeError(*rv, "Tag.range", "Range"));
    Range r;
    auto a = OptNumber(*ro, "minValue", "Tag.range.minValue");
    auto b = OptNumber(*ro, "maxValue", "Tag.range.maxValue");
    auto c = OptString(*ro, "active", "Tag.range.active");
    auto d = OptNumber(*ro, "fixedValue", "Tag.range.fixedValue");
    if (!a) return std::unexpected(a.error());
    if (!b) return std::unexpected(b.error());
    if (!c) return std::unexpected(c.error());
    if (!d) return std::unexpected(d.error());
    r.MinValue = *a;
    r.MaxValue = *b;
    r.Active = *c;
    r.FixedValue = *d;
    t.Range = r;
  }
  return t;
}

}  // namespace driver
