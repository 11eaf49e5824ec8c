/*
 * Turns the value of a write operation into request bytes. valueText first reduces the value to
 * one text: strings as they are, floats through shortestFixed, integers in decimal.
 * writeTypeConvertFromString then looks up the data type row and hands that text to the parser of
 * the row's kind. Integer and float results pass through laidOut, which puts the number's bytes at
 * the wire positions the row gives; Boolean, BCD, HEX and String build their bytes directly.
 * Parsers return nullopt or an error text instead of clipping or throwing.
 */
#include "services/device/encode.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "utils/data_types.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Names the value kind for the unsupported-kind error text; the return after the switch covers a
// Kind value that matches no case.
std::string kindName(driver::Value::Kind k) {
  using K = driver::Value::Kind;
  switch (k) {
    case K::Null:
      return "<nil>";
    case K::Bool:
      return "bool";
    case K::I8:
      return "int8";
    case K::U8:
      return "uint8";
    case K::I16:
      return "int16";
    case K::U16:
      return "uint16";
    case K::I32:
      return "int32";
    case K::U32:
      return "uint32";
    case K::I64:
      return "int64";
    case K::U64:
      return "uint64";
    case K::F32:
      return "float32";
    case K::F64:
      return "float64";
    case K::String:
      return "string";
    case K::Array:
      return "[]interface {}";
    case K::Object:
      return "map[string]interface {}";
  }
  return "unknown";
}

// Shortest digits that read back as the same value, laid out without an exponent (1e39 becomes
// 1 and 39 zeros, not the exact binary value's 40 digits).
template <class F>
std::string shortestFixed(F v) {
  // Non-finite values skip the digit layout below; the plain to_chars spelling of inf or nan fits
  // the 16-byte buffer.
  if (!std::isfinite(v)) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // value, e.g. 0.0015 as "1.5e-03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Collects the mantissa digits without the point: "1.5e-03" gives digits "15" and exponent -3.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  bool negExp = ex.front() == '-';
  ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (negExp) exp = -exp;
  // The value is 0.d1d2d3... * 10^(exp + 1).
  int point = exp + 1;
  // Zero, negative zero included (its sign was already copied), prints as one digit whatever its
  // exponent.
  if (digits == "0") return out + "0";
  // Trace: 0.0015 has exp -3, so point is -2 and the text is "0." then two zeros then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The text every data type parses; nullopt for a kind that is not accepted.
std::optional<std::string> valueText(const driver::Value& value) {
  // Checked in the order string, double, float, int64; any other kind, bool included, yields
  // nullopt and the caller reports it by kind name.
  if (const auto* s = value.string()) return *s;
  if (const auto* d = value.get_if<double>()) return shortestFixed(*d);
  if (const auto* f = value.get_if<float>()) return shortestFixed(*f);
  if (const auto* i = value.get_if<std::int64_t>()) return std::to_string(*i);
  return std::nullopt;
}

// Empty text does not count as all digits, so an empty number fails with invalid syntax.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string parseCause(std::string_view text, std::string_view what) {
  return "parsing \"" + std::string(text) + "\": " + std::string(what);
}

// Decimal integer without sign (leading zeros allowed), at most `max`.
std::expected<std::uint64_t, std::string> parseUnsigned(std::string_view s, std::uint64_t max) {
  // Signs and empty text fail here, so from_chars only ever sees digits and can fail only past the
  // uint64 range.
  if (!allDigits(s)) return std::unexpected(parseCause(s, "invalid syntax"));
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past uint64 and one above `max` get the same cause.
  if (r.ec == std::errc::result_out_of_range || v > max)
    return std::unexpected(parseCause(s, "value out of range"));
  return v;
}

// Decimal integer with an optional sign, within [min, max].
std::expected<std::int64_t, std::string> parseSigned(std::string_view s, std::int64_t min,
                                                     std::int64_t max) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return std::unexpected(parseCause(s, "invalid syntax"));
  // The limit for a negative number is computed as -(min + 1) + 1 in unsigned arithmetic, so the
  // int64 minimum does not overflow; for Int16, min -32768 gives limit 32768.
  std::uint64_t limit = negative ? std::uint64_t(-(min + 1)) + 1 : std::uint64_t(max);
  auto m = parseUnsigned(digits, limit);
  // The digits already passed allDigits, so this failure can only be the range; the cause quotes
  // the text with its sign.
  if (!m) return std::unexpected(parseCause(s, "value out of range"));
  // Negation by two's complement in uint64 before the cast: 32768 becomes -32768, and "-0" gives
  // 0.
  return negative ? static_cast<std::int64_t>(~*m + 1) : static_cast<std::int64_t>(*m);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Setting bit 0x20 folds ASCII upper case to lower case; the callers compare only against
  // lower-case letter words.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Decimal float syntax: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], or the
// spellings inf, infinity, nan in any letter case.
bool floatSyntax(std::string_view s, bool& isInf) {
  isInf = false;
  // One leading sign is allowed; a second sign leaves a character that no rule below accepts.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (equalsNoCase(s, "inf") || equalsNoCase(s, "infinity")) {
    isInf = true;
    return true;
  }
  if (equalsNoCase(s, "nan")) return true;
  // At least one digit is needed before or after the point: "1." and ".5" pass, "." fails.
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Any character left over rejects the text; "0x10" stops at the x.
  return i == s.size();
}

// Parses a float of type F, rounding to nearest. Numbers too small for F become (signed) zero or a
// subnormal; numbers too large for F are rejected.
template <class F>
std::optional<F> parseFloat(std::string_view s) {
  bool isInf = false;
  // Only decimal forms reach the converter; isInf is used only by the strtod branch.
  if (!floatSyntax(s, isInf)) return std::nullopt;
  std::string text(s);
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // from_chars takes no plus sign and reports rounding to zero as out of range.
  std::string_view body(text);
  if (body.front() == '+') body.remove_prefix(1);
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole text parsed and in range; from here on only an out-of-range result gets a second
  // look.
  if (r.ec == std::errc{} && r.ptr == body.data() + body.size()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: overflow or underflow. Decide by the decimal magnitude of the text.
  std::string_view m = body.front() == '-' ? body.substr(1) : body;
  std::size_t e = m.find_first_of("eE");
  std::string_view mant = m.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = m.substr(e + 1);
    bool neg = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) ex.remove_prefix(1);
    // Exponent digits add up with a cap of 10^9, so a very long exponent cannot overflow long
    // long.
    for (char c : ex) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp10 = -exp10;
  }
  std::size_t dot = mant.find('.');
  std::size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
  std::size_t firstNonZero = mant.find_first_of("123456789");
  // magnitude is the decimal exponent of the first nonzero digit: "250" gives 2, "0.004" gives -3.
  long long magnitude = firstNonZero < intLen ? static_cast<long long>(intLen - firstNonZero - 1)
                                              : -static_cast<long long>(firstNonZero - intLen);
  // A total of zero or more means overflow and fails, below zero means underflow; for float,
  // "1e-50" gives 0 + -50 and returns 0, "5e40" gives 40 and fails.
  if (magnitude + exp10 >= 0) return std::nullopt;
  // Underflow keeps the text's sign, so "-1e-50" yields negative zero.
  return body.front() == '-' ? -F(0) : F(0);
#else
  // Toolchains without floating-point from_chars: strtod in the "C" numeric locale.
  errno = 0;
  char* end = nullptr;
  F v{};
  if constexpr (std::is_same_v<F, float>) {
    v = std::strtof(text.c_str(), &end);
  } else {
    v = std::strtod(text.c_str(), &end);
  }
  // Characters strtod did not consume reject the text.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // An infinite result from a finite spelling is an overflow and fails; an explicit inf spelling
  // is kept.
  if (std::isinf(v) && !isInf) return std::nullopt;
  return v;
#endif
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count; other casings such as "tRUE" fail.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every character is checked before the length, so "0g1" reports the bad character at position 1
// rather than the odd length; empty text yields no bytes.
std::expected<Bytes, std::string> decodeHex(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hexValue(s[i]) < 0) {
      char buf[8];
      // The offending byte is shown in lower-case hexadecimal in the error.
      auto r = std::to_chars(buf, buf + sizeof buf,
                             static_cast<unsigned>(static_cast<unsigned char>(s[i])), 16);
      return std::unexpected("invalid hexadecimal byte 0x" + std::string(buf, r.ptr) +
                             " at position " + std::to_string(i));
    }
  }
  if (s.size() % 2 != 0) return std::unexpected(std::string("odd length hexadecimal text"));
  // Each pair becomes one byte with the first digit in the high half: "0aFF" gives 0x0A 0xFF.
  for (std::size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(hexValue(s[i]) << 4 | hexValue(s[i + 1])));
  return out;
}

// The wire bytes of a fixed-width value (the byte layout of data_types.h).
Bytes laidOut(std::uint64_t v, const utils::DataTypeInfo& t) {
  Bytes out(static_cast<std::size_t>(t.bytes));
  // Index 0 is the most significant byte: the loop starts at the last index and shifts v right by
  // 8 per step. Only the low `bytes` bytes of v are used, so a signed value cast to uint64 comes
  // out in two's complement, e.g. -1 in a 2-byte type fills both positions with 0xFF.
  for (int i = t.bytes; i-- > 0; v >>= 8)
    out[static_cast<std::size_t>(utils::WirePosition(t, i))] = static_cast<std::uint8_t>(v);
  return out;
}

// Range of an integer of `bytes` bytes (1 to 8).
std::uint64_t unsignedMax(int bytes) {
  // The shift by 64 is avoided for 8 bytes; 2 bytes give 65535.
  return bytes >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * bytes)) - 1;
}
std::int64_t signedMax(int bytes) {
  // Half the unsigned maximum: 2 bytes give 32767, and signedMin then gives -32768.
  return static_cast<std::int64_t>(unsignedMax(bytes) >> 1);
}
std::int64_t signedMin(int bytes) {
  return -signedMax(bytes) - 1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> writeTypeConvertFromString(
    std::string_view dataType, const driver::Value& value) {
  // The value kind is checked before the type name, so an unsupported kind fails even for an
  // unknown type.
  std::optional<std::string> text = valueText(value);
  if (!text) return std::unexpected("写入命令,值转换,无相应的数据类型:" + kindName(value.kind()));
  const utils::DataTypeInfo* type = utils::FindDataType(dataType);
  if (!type)
    return std::unexpected("writeTypeConvertFromString无相应类型:" + std::string(dataType));

  // Built from the text form, so a double appears as its fixed digits, not as the caller wrote it.
  const std::string failure = "modbus:写入类型转换失败:" + *text + "到" + std::string(dataType);
  auto rejected = [&]() { return std::unexpected(failure); };
  auto rejectedWith = [&](const std::string& cause) {
    // The parser's cause is appended only for rows whose write_error_cause flag is set.
    return std::unexpected(type->write_error_cause ? failure + ":" + cause : failure);
  };

  switch (type->kind) {
    case utils::TypeKind::Integer: {
      if (type->is_signed) {
        auto v = parseSigned(*text, signedMin(type->bytes), signedMax(type->bytes));
        if (!v) return rejectedWith(v.error());
        // The range check above keeps the signed value within the type's width before its bit
        // pattern is laid out.
        return laidOut(static_cast<std::uint64_t>(*v), *type);
      }
      auto v = parseUnsigned(*text, unsignedMax(type->bytes));
      if (!v) return rejectedWith(v.error());
      return laidOut(*v, *type);
    }
    case utils::TypeKind::Float: {
      // Width 4 parses as float and any other width as double; the bit pattern is written, not a
      // rounded integer.
      if (type->bytes == 4) {
        auto v = parseFloat<float>(*text);
        // Float parse failures never carry a cause.
        if (!v) return rejected();
        return laidOut(std::bit_cast<std::uint32_t>(*v), *type);
      }
      auto v = parseFloat<double>(*text);
      if (!v) return rejected();
      return laidOut(std::bit_cast<std::uint64_t>(*v), *type);
    }
    case utils::TypeKind::Boolean: {
      auto b = parseBool(*text);
      if (!b) return rejected();
      // One byte, whatever the type's width.
      return Bytes{static_cast<std::uint8_t>(*b ? 1 : 0)};
    }
    case utils::TypeKind::Bcd: {
      auto b = Str2Bcd2byte(*text);
      if (!b) return rejectedWith(b.error());
      return b;
    }
    case utils::TypeKind::Hex: {
      auto b = decodeHex(*text);
      if (!b) return rejectedWith(b.error());
      return b;
    }
    case utils::TypeKind::Text:
      // The text's bytes go out unchanged, with no length prefix or terminator.
      return Bytes(text->begin(), text->end());
  }
  // Reached only for a kind value that matches no case.
  return std::unexpected("writeTypeConvertFromString无相应类型:" + std::string(dataType));
}

std::expected<std::vector<std::uint8_t>, std::string> Str2Bcd2byte(std::string_view inStr) {
  if (inStr.empty()) return std::unexpected(std::string(kErrBcdEmptyText));
  // Stops at the first non-digit, so a sign or a space fails too.
  for (std::size_t i = 0; i < inStr.size(); ++i) {
    char c = inStr[i];
    if (c >= '0' && c <= '9') continue;
    // Report the whole (UTF-8) character, not just its first byte.
    std::size_t n = 1;
    while (i + n < inStr.size() && (static_cast<unsigned char>(inStr[i + n]) & 0xC0) == 0x80) ++n;
    // Continuation bytes (top bits 10) after the first byte are included, so a two-byte character
    // is quoted whole in the cause.
    return std::unexpected(parseCause(inStr.substr(i, n), "invalid syntax"));
  }
  // Only digits are left, so characters and bytes coincide.
  std::string digits = inStr.size() % 2 ? "0" + std::string(inStr) : std::string(inStr);
  // An odd count was padded with a leading 0: "123" becomes "0123" and packs to 0x01 0x23.
  Bytes out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>((digits[2 * i] - '0') << 4 | (digits[2 * i + 1] - '0'));
  return out;
}

}  // namespace services
