// Exact decimal numbers for value conditioning.
//
// A Decimal is coefficient × 10^exponent with an integer coefficient of unlimited size. Addition,
// subtraction and multiplication are exact; Div rounds the quotient to 16 places after the
// decimal point and Round to any number of places, both half away from zero. Floats enter as the
// decimal with the fewest significant digits that reads back as the same float (0.1 is exactly
// 0.1; a 32-bit float with respect to 32-bit precision), and leave as the nearest double.
//
// Representation: the coefficient lives in a 128-bit integer while it fits, which covers every
// value conditioning meets in practice without allocating; an operation that would overflow
// moves to boost::multiprecision::cpp_int and comes back once the result fits again. Results are
// the same either way: the representation (and the exponent chosen for a value) is never
// observable, only the value.
//
// Values are plain and immutable from the outside; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace conditioning::decimal {

__extension__ typedef __int128 Int128;

class Decimal {
 public:
  using Big = boost::multiprecision::cpp_int;

  Decimal() = default;  // zero
  static Decimal FromInt(std::int64_t v) noexcept { return Decimal(v, 0); }
  static Decimal FromUint(std::uint64_t v) noexcept { return Decimal(static_cast<Int128>(v), 0); }
  // Shortest decimal reading back as `v`; nothing for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // Plain decimal text: optional sign, digits with an optional point, optional exponent
  // ("-12.5e-3"). Nothing when the text is not of that form. For tests and tools.
  static std::optional<Decimal> Parse(std::string_view text);

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Quotient rounded to 16 places, half away from zero. Division by zero gives zero (callers
  // never divide by zero; this keeps the operation total).
  Decimal Div(const Decimal& d) const;
  // Rounded to `places` after the point (negative: to tens, hundreds, ...), half away from zero.
  Decimal Round(std::int32_t places) const;

  // -1, 0 or 1. Every operation asks first: inline.
  int Sign() const noexcept {
    if (big_) return big_->sign();
    return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
  }
  friend int Compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

  // Nearest double (ties to even); beyond the double range: an infinity or a zero of the sign.
  double ToDouble() const;
  // Exact text without exponent ("-0.3085", "1240"): for tests and messages.
  std::string String() const;

 private:
  Decimal(Int128 c, std::int64_t e) noexcept : small_(c), exp_(e) {}
  Decimal(Big c, std::int64_t e);

  bool is_big() const noexcept { return big_.has_value(); }
  Big coef_big() const;
  void normalise();

  Int128 small_ = 0;
  std::optional<Big> big_;  // set when the coefficient does not fit in small_
  std::int64_t exp_ = 0;
};

}  // namespace conditioning::decimal
