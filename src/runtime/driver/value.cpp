/*
 * Implements Value's accessors and its bridge to nlohmann::json. Arrays and objects sit behind
 * shared pointers to const, so array(), object() and find() return raw pointers into storage
 * shared by every copy, valid while any copy holds it. FromJson collapses every JSON number to
 * double, and null, discarded and binary values to Null. ToJson walks the variant back out
 * recursively, and Dump formats its result.
 */
#include "runtime/driver/value.h"

#include <nlohmann/json.hpp>

namespace driver {

const Array* Value::array() const noexcept {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Object* Value::object() const noexcept {
  auto p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? p->get() : nullptr;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool Value::to_double(double& out) const noexcept {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          // bool is an arithmetic type too, so it converts to 0 or 1 here.
          out = static_cast<double>(x);
          return true;
        } else {
          return false;
        }
      },
      v_);
}

// Equal indexes guarantee that b holds the same container kind, so *b.array() and *b.object() are
// never null below. Containers compare by content, not by pointer.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (auto pa = a.array()) return *pa == *b.array();
  if (auto po = a.object()) return *po == *b.object();
  return a.v_ == b.v_;
}

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integer and unsigned JSON numbers also become double, following the any rule: 42 becomes
      // double 42.0.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJson(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (const auto& [k, e] : j.items()) o.insert_or_assign(k, FromJson(e));
      return Value(std::move(o));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return Value();
}

nlohmann::json ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Array>>) {
          auto a = nlohmann::json::array();
          for (const auto& e : *x) a.push_back(ToJson(e));
          return a;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Object>>) {
          auto o = nlohmann::json::object();
          for (const auto& [k, e] : *x) o[k] = ToJson(e);
          return o;
        } else if constexpr (std::is_same_v<T, float>) {
          return static_cast<double>(x);
        } else {
          return x;
        }
      },
      v.storage());
}

std::string Dump(const Value& v) {
  // Indent -1 gives a single line. The replace handler writes invalid UTF-8 inside strings as
  // U+FFFD instead of throwing.
  return ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace driver
