// Boost 1.74's cpp_int trips g++ 12's flow analysis (limbs of the inline buffer are reported as
// maybe uninitialised inside its own arithmetic). A known false positive; it is silenced here
// only.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "runtime/conditioning/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace conditioning::decimal {

namespace {

__extension__ typedef unsigned __int128 UInt128;
using Big = Decimal::Big;

constexpr int kMaxPow = 38;  // 10^38 < 2^127

constexpr std::array<Int128, kMaxPow + 1> MakePow10() {
  std::array<Int128, kMaxPow + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr auto kP10 = MakePow10();

constexpr double kP10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

UInt128 Abs(Int128 v) {
  return v < 0 ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v);
}

Big ToBig(Int128 v) {
  UInt128 u = Abs(v);
  Big r = static_cast<std::uint64_t>(u >> 64);
  r <<= 64;
  r |= Big(static_cast<std::uint64_t>(u));
  return v < 0 ? Big(-r) : r;
}

// |b| < 2^126 keeps every negation and doubling of a small coefficient in range.
bool ToSmall(const Big& b, Int128& out) {
  if (b.is_zero()) {
    out = 0;
    return true;
  }
  Big a = abs(b);
  if (boost::multiprecision::msb(a) >= 126) return false;
  UInt128 u = (static_cast<UInt128>(static_cast<std::uint64_t>(a >> 64)) << 64) |
              static_cast<UInt128>(static_cast<std::uint64_t>(a & Big(~std::uint64_t{0})));
  out = static_cast<Int128>(u);
  if (b.sign() < 0) out = -out;
  return true;
}

Big Pow10Big(std::int64_t n) {
  return boost::multiprecision::pow(Big(10), static_cast<unsigned>(n));
}

// c * 10^n without overflow, or false.
bool ScaleSmall(Int128 c, std::int64_t n, Int128& out) {
  if (n < 0 || n > kMaxPow) return false;
  return !__builtin_mul_overflow(c, kP10[static_cast<std::size_t>(n)], &out);
}

std::string Digits(UInt128 u) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  return std::string(p, buf + sizeof buf);
}

// Decimal digits of |c| (no sign).
std::string AbsDigits(const Decimal::Big* big, Int128 small) {
  if (big) {
    return Big(abs(*big)).str();
  }
  return Digits(Abs(small));
}

bool IsHalfOrMore(UInt128 rem, UInt128 div) {
  return rem >= div - rem;
}

// Shortest digits of a float printed by to_chars in scientific form ("-1.2345e-07"): at most 17
// digits, so the coefficient always fits. Read in place; every float sample passes here.
struct Scientific {
  std::int64_t coef;
  std::int64_t exp;
};
Scientific ReadScientific(std::string_view s) {
  std::size_t i = 0;
  const bool neg = s[0] == '-';
  if (neg) ++i;
  std::int64_t c = 0;
  std::int64_t exp = 0;
  bool point = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    c = c * 10 + (s[i] - '0');
    if (point) --exp;
  }
  if (i + 1 < s.size()) {
    std::size_t at = i + 1;
    if (s[at] == '+') ++at;
    std::int64_t e = 0;
    std::from_chars(s.data() + at, s.data() + s.size(), e);
    exp += e;
  }
  return {neg ? -c : c, exp};
}

}  // namespace

Decimal::Decimal(Big c, std::int64_t e) : exp_(e) {
  big_ = std::move(c);
  normalise();
}

void Decimal::normalise() {
  if (big_) {
    Int128 s;
    if (ToSmall(*big_, s)) {
      small_ = s;
      big_.reset();
    }
  }
  if (!big_ && small_ == 0) exp_ = 0;
}

Decimal::Big Decimal::coef_big() const {
  return big_ ? *big_ : ToBig(small_);
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  std::string digits;
  std::int64_t exp = 0;
  bool any = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!(digits.empty() && c == '0')) digits += c;
      if (point) --exp;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    std::int64_t e = 0;
    if (i < text.size() && text[i] == '+') ++i;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), e);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (e > (std::int64_t{1} << 40) || e < -(std::int64_t{1} << 40)) return std::nullopt;
    exp += e;
  }
  if (digits.empty()) return Decimal();
  if (digits.size() <= 36) {
    Int128 c = 0;
    for (char d : digits) c = c * 10 + (d - '0');
    return Decimal(neg ? -c : c, exp);
  }
  Big b(digits);
  return Decimal(neg ? Big(-b) : b, exp);
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  const double a = std::fabs(v);
  if (a < 0x1p53) {
    // Below 2^53 an integral double's shortest form is the integer itself.
    if (v == std::trunc(v)) {
      auto c = static_cast<std::int64_t>(v);
      std::int64_t e = 0;
      while (c % 10 == 0) {
        c /= 10;
        ++e;
      }
      return Decimal(c, e);
    }
    // Fewest decimals first: while |v·10^k| < 2^50 the nearest integer to the computed product
    // is the only candidate at that scale, and the division below (exact operands, one
    // rounding) tells exactly whether it reads back as v. This is the shortest form.
    if (a < 0x1p50) {
      for (int k = 1; k <= 22; ++k) {
        const double p = v * kP10d[k];
        if (std::fabs(p) >= 0x1p50) break;
        const double c = std::nearbyint(p);
        if (c / kP10d[k] == v) return Decimal(static_cast<std::int64_t>(c), -k);
      }
    }
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const auto sci = ReadScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return Decimal(sci.coef, sci.exp);
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  if (std::fabs(v) < 0x1p24f && v == std::trunc(v)) return FromDouble(static_cast<double>(v));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const auto sci = ReadScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return Decimal(sci.coef, sci.exp);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (a.Sign() == 0) return b;
  if (b.Sign() == 0) return a;
  const std::int64_t e = std::min(a.exp_, b.exp_);
  if (!a.is_big() && !b.is_big()) {
    Int128 ca, cb, r;
    if (ScaleSmall(a.small_, a.exp_ - e, ca) && ScaleSmall(b.small_, b.exp_ - e, cb) &&
        !__builtin_add_overflow(ca, cb, &r) && Abs(r) < (UInt128(1) << 126)) {
      Decimal d(r, e);
      if (r == 0) d.exp_ = 0;
      return d;
    }
  }
  Big ca = a.coef_big() * Pow10Big(a.exp_ - e);
  Big cb = b.coef_big() * Pow10Big(b.exp_ - e);
  return Decimal(Big(ca + cb), e);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  Decimal nb = b;
  if (nb.big_) {
    *nb.big_ = -*nb.big_;
  } else {
    nb.small_ = -nb.small_;  // every small coefficient is below 2^126 in magnitude
  }
  return a + nb;
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  if (a.Sign() == 0 || b.Sign() == 0) return Decimal();
  const std::int64_t e = a.exp_ + b.exp_;
  if (!a.is_big() && !b.is_big()) {
    Int128 r;
    if (!__builtin_mul_overflow(a.small_, b.small_, &r) && Abs(r) < (UInt128(1) << 126)) {
      return Decimal(r, e);
    }
  }
  return Decimal(Big(a.coef_big() * b.coef_big()), e);
}

Decimal Decimal::Div(const Decimal& d) const {
  if (d.Sign() == 0 || Sign() == 0) return Decimal();
  constexpr std::int64_t kPlaces = 16;
  // (ca·10^ea) / (cb·10^eb) · 10^16 = ca / cb · 10^k, rounded to an integer: the result's
  // coefficient at exponent -16.
  const std::int64_t k = exp_ - d.exp_ + kPlaces;
  if (!is_big() && !d.is_big()) {
    Int128 n = small_, dv = d.small_;
    if ((k >= 0 ? ScaleSmall(n, k, n) : ScaleSmall(dv, -k, dv))) {
      Int128 q = n / dv;
      Int128 r = n % dv;
      if (r != 0 && IsHalfOrMore(Abs(r), Abs(dv))) q += ((n < 0) != (dv < 0)) ? -1 : 1;
      if (Abs(q) >= (UInt128(1) << 126)) return Decimal(ToBig(q), -kPlaces);
      Decimal out(q, -kPlaces);
      if (q == 0) out.exp_ = 0;
      return out;
    }
  }
  Big n = coef_big(), dv = d.coef_big();
  if (k >= 0) {
    n *= Pow10Big(k);
  } else {
    dv *= Pow10Big(-k);
  }
  Big q = n / dv;  // truncates toward zero
  Big r = n % dv;
  if (!r.is_zero()) {
    Big ar = abs(r), ad = abs(dv);
    if (ar >= ad - ar) q += (n.sign() != dv.sign()) ? -1 : 1;
  }
  return Decimal(std::move(q), -kPlaces);
}

Decimal Decimal::Round(std::int32_t places) const {
  if (Sign() == 0) return Decimal();
  const std::int64_t target = -static_cast<std::int64_t>(places);  // exponent of the result
  if (exp_ >= target) return *this;                                // no digit beyond `places`
  const std::int64_t drop = target - exp_;                         // digits to remove, > 0
  if (!is_big()) {
    UInt128 u = Abs(small_);
    if (drop > kMaxPow) {
      // |c| < 2^126 < 10^38: the value is below half a unit of the target place.
      return Decimal();
    }
    const UInt128 p = static_cast<UInt128>(kP10[static_cast<std::size_t>(drop)]);
    UInt128 q = u / p, r = u % p;
    if (IsHalfOrMore(r, p)) ++q;
    Int128 c = static_cast<Int128>(q);
    Decimal out(small_ < 0 ? -c : c, target);
    if (c == 0) out.exp_ = 0;
    return out;
  }
  Big a = abs(*big_);
  // More digits to drop than the coefficient has: the value is below a tenth of the unit.
  const auto ndig = static_cast<std::int64_t>(a.str().size());
  if (drop > ndig) return Decimal();
  Big p = Pow10Big(drop);
  Big q = a / p, r = a % p;
  if (r >= p - r) q += 1;
  if (big_->sign() < 0) q = -q;
  return Decimal(std::move(q), target);
}

int Compare(const Decimal& a, const Decimal& b) {
  const int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const std::int64_t e = std::min(a.exp_, b.exp_);
  if (!a.is_big() && !b.is_big()) {
    Int128 ca, cb;
    if (ScaleSmall(a.small_, a.exp_ - e, ca) && ScaleSmall(b.small_, b.exp_ - e, cb)) {
      return ca < cb ? -1 : (ca > cb ? 1 : 0);
    }
  }
  Big ca = a.coef_big() * Pow10Big(a.exp_ - e);
  Big cb = b.coef_big() * Pow10Big(b.exp_ - e);
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

double Decimal::ToDouble() const {
  if (Sign() == 0) return 0.0;
  if (!is_big()) {
    Int128 c = small_;
    std::int64_t e = exp_;
    if (Abs(c) >= (UInt128(1) << 53) || e < -22) {
      // Trailing zeros often push a coefficient out of the exact range (scaled products).
      while (c % 10 == 0) {
        c /= 10;
        ++e;
      }
    }
    if (Abs(c) < (UInt128(1) << 53) && e >= -22 && e <= 22) {
      // Both operands exact: one correctly rounded operation.
      const auto x = static_cast<double>(static_cast<std::int64_t>(c));
      return e >= 0 ? x * kP10d[e] : x / kP10d[-e];
    }
  }
  std::string s = Sign() < 0 ? "-" : "";
  std::string digits = AbsDigits(big_ ? &*big_ : nullptr, small_);
  s += digits;
  s += 'e';
  s += std::to_string(exp_);
  double out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when the magnitude's order is positive, underflow otherwise.
    const bool huge = static_cast<std::int64_t>(digits.size()) + exp_ > 0;
    out = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (Sign() < 0) out = -out;
  }
  return out;
}

std::string Decimal::String() const {
  if (Sign() == 0) return "0";
  std::string digits = AbsDigits(big_ ? &*big_ : nullptr, small_);
  std::string s = Sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    s += digits;
    s.append(static_cast<std::size_t>(exp_), '0');
    return s;
  }
  const auto frac = static_cast<std::size_t>(-exp_);
  if (digits.size() <= frac) {
    s += "0.";
    s.append(frac - digits.size(), '0');
    s += digits;
  } else {
    s += digits.substr(0, digits.size() - frac);
    s += '.';
    s += digits.substr(digits.size() - frac);
  }
  // Trailing zeros of the fraction say nothing about the value.
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace conditioning::decimal
