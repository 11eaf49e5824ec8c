/*
 * Implements the line format and the output of the three loggers. A levelled entry is built
 * outside any lock by FormatLine, which passes the time and message through QuoteValue. It is then
 * written and flushed under the logger's mutex. Plain uses its own mutex and a date prefix in
 * place of fields. Fatal and Panic entries end the process after the flush.
 */
#include "runtime/logger/logger.h"

#include <cstdlib>
#include <ctime>

namespace logger {

namespace {
// Indexed by the Level value, so its order must follow the enum from Panic to Trace.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

bool Bare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the valid UTF-8 sequence at v[i], or 0.
std::size_t Utf8Len(std::string_view v, std::size_t i) {
  // Lead bytes C0, C1 and F5..FF never start a valid sequence. The narrowed lo and hi bounds for
  // E0, ED, F0 and F4 reject overlong forms, surrogates and code points above U+10FFFF. Example:
  // C3 A9 gives 2.
  const auto b0 = static_cast<unsigned char>(v[i]);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + n > v.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(v[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

std::string LocalTime(const char* fmt_text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, fmt_text, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string_view LevelName(Level l) noexcept {
  auto i = static_cast<int>(l);
  // Any integer cast to Level outside 0..6 maps to "unknown".
  return (i >= 0 && i < 7) ? kNames[i] : std::string_view("unknown");
}

bool ParseLevel(std::string_view name, Level& out) noexcept {
  std::string low(name);
  // Lowering is ASCII-only, so "WARN" and "Warning" both reach Warn. On an unknown name, out is
  // left untouched.
  for (auto& c : low) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (low == "warn") {
    out = Level::Warn;
    return true;
  }
  for (int i = 0; i < 7; ++i) {
    if (low == kNames[i]) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

std::string QuoteValue(std::string_view v) {
  bool bare = true;
  // An empty value stays bare, because the loop never clears the flag.
  for (unsigned char c : v) bare = bare && Bare(c);
  if (bare) return std::string(v);
  std::string s;
  s.reserve(v.size() + 2);
  s += '"';
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Len(v, i);
      if (n == 0) {
        // A stray byte, such as a lone 0xFF, is written as \xff, and the scan moves on by one
        // byte.
        s += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        s.append(v.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\a':
        s += "\\a";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\v':
        s += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += fmt::format("\\x{:02x}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
    ++i;
  }
  s += '"';
  return s;
}

std::string FormatLine(std::string_view time, Level l, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += "time=";
  line += QuoteValue(time);
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  line += QuoteValue(msg);
  return line;
}

std::string Rfc3339Now() {
  std::string s = LocalTime("%Y-%m-%dT%H:%M:%S%z");
  // strftime gives +0100; RFC 3339 wants +01:00 (and Z is not used for a zero offset here).
  if (s.size() < 5) return s;
  // Example: a trailing "+0100" becomes "+01:00" by splitting off its last two digits.
  std::string out = s.substr(0, s.size() - 2);
  out += ':';
  out += s.substr(s.size() - 2);
  return out;
}

void Logger::set_output(std::FILE* out) noexcept {
  std::lock_guard lock(mu_);
  out_ = out;
}

void Logger::Write(Level l, std::string_view msg) {
  std::string line = FormatLine(Rfc3339Now(), l, msg);
  line += '\n';
  {
    // Formatting stays outside the lock. Only the write and the flush are serialised.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  // Exit and abort run only after the lock scope has ended.
  if (l == Level::Fatal) std::exit(1);
  if (l == Level::Panic) std::abort();
}

void Logger::Fatal(std::string_view m) {
  Write(Level::Fatal, m);
  std::exit(1);
}

void Logger::Panic(std::string_view m) {
  Write(Level::Panic, m);
  std::abort();
}

std::shared_ptr<Logger> NewLogger(std::string_view level) {
  Level l = Level::Error;
  if (!ParseLevel(level, l)) l = Level::Error;
  return std::make_shared<Logger>(l, stdout);
}

Logger& Default() {
  static Logger l(Level::Info, stderr);
  return l;
}

void Plain(std::string_view line) {
  static std::mutex mu;
  // Timestamp and text are assembled before locking, so the lock covers only the write.
  std::string s = LocalTime("%Y/%m/%d %H:%M:%S ");
  s += line;
  s += '\n';
  std::lock_guard lock(mu);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logger
