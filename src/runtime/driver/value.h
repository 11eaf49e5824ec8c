// The one value type of the driver: decoded register values, JSON "any" members of the
// configuration, command parameters and the samples handed to publishing.
//
// Why not just nlohmann::json: publishing conditions a sample by its exact kind. A 32-bit float
// 0.1 must be published as 0.1 (its shortest 32-bit form), an unsigned 64-bit counter must stay
// exact, a "Boolean" data point is an integer 0/1 and not a truth value. So the kinds that a
// decoder produces are kept apart: integer widths and signedness, float vs double.
//
// Ownership: a Value owns its text. Arrays and objects are immutable once built and shared
// between copies (copying a Value never deep-copies a configuration map), so a Value may be
// copied freely between threads; it is never mutated in place after construction.
//
// JSON "any" rule (configuration, command parameters): a JSON number becomes a double, text a
// string, true/false a bool, an object an Object, an array an Array, null an absent (Null) value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace driver {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of names, as JSON maps

class Value {
 public:
  // Order of alternatives is part of the interface: Kind() returns this index.
  using Storage =
      std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                   std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                   std::string, std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    I8,
    U8,
    I16,
    U16,
    I32,
    U32,
    I64,
    U64,
    F32,
    F64,
    String,
    Array,
    Object
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(std::int8_t v) : v_(v) {}
  Value(std::uint8_t v) : v_(v) {}
  Value(std::int16_t v) : v_(v) {}
  Value(std::uint16_t v) : v_(v) {}
  Value(std::int32_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(v) {}
  Value(std::int64_t v) : v_(v) {}
  Value(std::uint64_t v) : v_(v) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::make_shared<const Array>(std::move(v))) {}
  Value(Object v) : v_(std::make_shared<const Object>(std::move(v))) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Storage& storage() const noexcept { return v_; }

  bool is_null() const noexcept { return v_.index() == 0; }
  // The twelve numeric kinds of publishing: every integer width and both float widths.
  bool is_number() const noexcept {
    auto k = kind();
    return k >= Kind::I8 && k <= Kind::F64;
  }
  bool is_integer() const noexcept {
    auto k = kind();
    return k >= Kind::I8 && k <= Kind::U64;
  }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  // Null when the value is not of that kind.
  const std::string* string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* array() const noexcept;
  const Object* object() const noexcept;
  // Member of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const noexcept;

  // Any numeric kind as a double (nearest); bool as 0/1; otherwise nothing.
  bool to_double(double& out) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// JSON bridge. from_json applies the "any" rule above (numbers become doubles). to_json keeps
// integers as integers and writes floats through their own width.
Value FromJson(const nlohmann::json& j);
nlohmann::json ToJson(const Value& v);
// Compact JSON text of a value (nlohmann's writer); for logs, debug replies and tests.
std::string Dump(const Value& v);

}  // namespace driver
