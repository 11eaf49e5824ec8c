#include "runtime/conditioning/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace conditioning::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte starts none.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes that end a plain run: control characters, '"', '\\', '<', '>', '&' and every byte of
// multi-byte UTF-8 (checked one sequence at a time).
constexpr auto kStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] =
        c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// How many of the eight bytes at `p` come before the first stop byte (see kStops): 8 when none
// is one. Each test below marks the bytes that match in their high bit; a borrow only ever
// crosses from a byte that matched itself, so the lowest mark is a true one.
inline std::size_t PlainBytes(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  constexpr std::uint64_t k01 = 0x0101010101010101u;
  constexpr std::uint64_t k80 = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t x) { return (x - k01) & ~x & k80; };
  const std::uint64_t high = w & k80;
  const std::uint64_t control = (w - 0x20 * k01) & ~w & k80;
  const std::uint64_t quote_amp = has_zero((w | 0x04 * k01) ^ (0x26 * k01));  // '"' 0x22, '&' 0x26
  const std::uint64_t angle = has_zero((w | 0x02 * k01) ^ (0x3E * k01));      // '<' 0x3C, '>' 0x3E
  const std::uint64_t backslash = has_zero(w ^ (0x5C * k01));
  const std::uint64_t marks = high | control | quote_amp | angle | backslash;
  return marks == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Shortest digits that read back as the same float, laid out without exponent for magnitudes
// in [1e-6, 1e21) (padding with zeros rather than printing more digits) and with one outside.
template <class F>
void AppendFloating(std::string& out, F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    // e-07 -> e-7, as the platform's readers expect; e+21 keeps its two digits.
    std::size_t n = sci.size();
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const std::size_t epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, epos);
  if (!mant.empty() && mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const int n = static_cast<int>(nd);
  if (exp >= n - 1) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    const int whole = exp + 1;
    out.append(digits, static_cast<std::size_t>(whole));
    out += '.';
    const int fraction = n - exp - 1;
    out.append(digits + exp + 1, static_cast<std::size_t>(fraction));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Most texts need little escaping: scan eight bytes at a time for the next byte that needs a
  // look and copy the plain runs whole.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  const char* run = begin;  // start of the plain bytes not yet copied
  for (;;) {
    std::size_t plain = 8;
    while (plain == 8 && end - p >= 8) {
      plain = PlainBytes(p);
      p += plain;
    }
    if (plain == 8) {  // fewer than eight bytes left
      while (p < end && !kStops[static_cast<unsigned char>(*p)]) ++p;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, p);
      AppendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(p - begin);
    const std::size_t len = Utf8Len(s, i);
    if (len == 0) {
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      out.append(run, p);
      out += (static_cast<unsigned char>(p[2]) == 0xA8) ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    p += len;
  }
  out.append(run, end);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  AppendFloating(out, v);
}
void AppendFloat(std::string& out, float v) {
  AppendFloating(out, v);
}

driver::Status AppendValue(std::string& out, const driver::Value& v) {
  return std::visit(
      [&](const auto& x) -> driver::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            std::string text(buf, r.ptr);
            if (text == "inf") text = "+Inf";
            if (text == "-inf") text = "-Inf";
            if (text == "nan" || text == "-nan") text = "NaN";
            return std::unexpected("json: unsupported value: " + text);
          }
          AppendFloating(out, x);
        } else if constexpr (std::is_integral_v<T>) {
          AppendInt(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const driver::Array>>) {
          out += '[';
          bool first = true;
          for (const auto& e : *x) {
            if (!first) out += ',';
            first = false;
            if (auto st = AppendValue(out, e); !st) return st;
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : *x) {
            if (!first) out += ',';
            first = false;
            AppendString(out, k);
            out += ':';
            if (auto st = AppendValue(out, e); !st) return st;
          }
          out += '}';
        }
        return {};
      },
      v.storage());
}

}  // namespace conditioning::json
