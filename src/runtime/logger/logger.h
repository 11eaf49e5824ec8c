// Local levelled logging.
//
// Three loggers exist in the process:
//  - the application logger, built by NewLogger(log.level), writing to standard output; drivers
//    reach it through App::GetLogger();
//  - the process-wide default logger, Default(), on standard error at info level: start-up
//    failures, transports, the REST client, failed control-channel dials;
//  - the plain logger, Plain(), on standard error without levels, each line prefixed with the
//    local date and time: only the version line at start.
//
// Line format of the levelled loggers (one line per entry):
//   time="2026-12-16T08:05:03+01:00" level=info msg="服务端关闭, broken pipe"
// A value is quoted when it holds anything but ASCII letters, digits and - . _ / @ ^ + (an empty
// value is written bare). Inside quotes ", \ and control characters are escaped (\n, \t, \x01
// ...) and bytes that are not valid UTF-8 are written as \xNN; other text is kept as it is.
// Interactive terminals get the same layout as files and pipes. Messages made of several parts
// are joined with single blanks (Join below).
//
// Threads: every operation may be called from any thread. Each logger writes a line with one
// write under its own lock, so lines never interleave. A level that is off costs one comparison:
// the *f forms check the level before formatting.
//
// Fatal writes its line and ends the process with status 1; Panic writes and aborts.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logger {

// Most severe first; a logger set to a level writes that level and every more severe one.
enum class Level : int { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l) noexcept;
// Case-insensitive; "warn" and "warning" both give Warn. Unknown names give nothing.
bool ParseLevel(std::string_view name, Level& out) noexcept;

class Logger {
 public:
  // `out` is not owned and must outlive the logger (stdout or stderr in the process).
  Logger(Level level, std::FILE* out) noexcept : level_(static_cast<int>(level)), out_(out) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level level() const noexcept {
    return static_cast<Level>(level_.load(std::memory_order_relaxed));
  }
  void set_level(Level l) noexcept { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  bool enabled(Level l) const noexcept {
    return static_cast<int>(l) <= level_.load(std::memory_order_relaxed);
  }
  // Redirects output (tests). Not owned.
  void set_output(std::FILE* out) noexcept;

  // Writes one entry whatever the level (callers check enabled() first). Fatal exits with 1.
  void Write(Level l, std::string_view msg);

  void Log(Level l, std::string_view msg) {
    if (enabled(l)) Write(l, msg);
  }
  void Trace(std::string_view m) { Log(Level::Trace, m); }
  void Debug(std::string_view m) { Log(Level::Debug, m); }
  void Info(std::string_view m) { Log(Level::Info, m); }
  void Warn(std::string_view m) { Log(Level::Warn, m); }
  void Error(std::string_view m) { Log(Level::Error, m); }
  [[noreturn]] void Fatal(std::string_view m);
  [[noreturn]] void Panic(std::string_view m);

  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) {
    if (enabled(l)) Write(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::Trace, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Logf(Level::Error, f, std::forward<A>(a)...);
  }
  // Operands joined with single blanks (see Join), built only when the level is on.
  template <class... A>
  void Logln(Level l, const A&... parts);

  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  std::FILE* out_;
};

// Parts joined by single blanks: Join("服务端关闭,", err) -> "服务端关闭, <err>".
template <class... A>
std::string Join(const A&... parts) {
  std::string s;
  ((s.empty() ? void() : void(s += ' '), s += fmt::format("{}", parts)), ...);
  return s;
}

template <class... A>
void Logger::Logln(Level l, const A&... parts) {
  if (enabled(l)) Write(l, Join(parts...));
}

// The value as the line format writes it: bare when made only of ASCII letters, digits and
// - . _ / @ ^ +, otherwise double-quoted with escapes.
std::string QuoteValue(std::string_view v);
// The whole line without the trailing newline, for tests. `time` is the RFC 3339 text.
std::string FormatLine(std::string_view time, Level l, std::string_view msg);
// Local time now in RFC 3339 with the zone offset, seconds precision.
std::string Rfc3339Now();

// Application logger: standard output; unknown level names give error level.
std::shared_ptr<Logger> NewLogger(std::string_view level);
// Process-wide default logger: standard error, info level.
Logger& Default();
// Plain logger: standard error, "YYYY/MM/DD HH:MM:SS " prefix, no level.
void Plain(std::string_view line);

}  // namespace logger
