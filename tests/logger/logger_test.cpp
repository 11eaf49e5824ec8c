/*
 * Tests the logger one output line at a time, using a captured logger for the whole-output checks.
 * It checks escaping of control, invalid and special bytes, and filtering by level. It also checks
 * that a disabled level never formats its arguments, that Fatal ends the process with status 1,
 * and which level NewLogger picks for various names.
 */
#include "runtime/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/runtime/support.h"

namespace logger {
namespace {

TEST(LoggerLine, QuotingAndEscapes) {
  struct Case {
    std::string msg;
    std::string want;
  };
  // Control characters become \t, \n, \a or \x01, and an invalid byte becomes \xff, while valid
  // Chinese text stays as is but quoted. A lone "=" is quoted too.
  const Case cases[] = {
      {"", "msg="},
      {"a-b.c_d/e@f^g+h", "msg=a-b.c_d/e@f^g+h"},
      {"two words", "msg=\"two words\""},
      {"tab\there\nbell\a", "msg=\"tab\\there\\nbell\\a\""},
      {"ctl\x01", "msg=\"ctl\\x01\""},
      {"中文", "msg=\"中文\""},
      {"bad\xff", "msg=\"bad\\xff\""},
      {"=", "msg=\"=\""},
  };
  for (const auto& c : cases) {
    // Warn is written as "warning", and the time "T" stays unquoted because it is plain.
    EXPECT_EQ(FormatLine("T", Level::Warn, c.msg), "time=T level=warning " + c.want);
  }
}

TEST(LoggerLine, WholeLineWithTimeOffsetAndLevelFilter) {
  // With a Warn threshold, the Info and Debug calls must leave no trace. The regex then demands
  // exactly the warning and error lines, each ending in a newline.
  runtime_test::CapturedLogger cap(Level::Warn);
  Logger& log = cap.log();
  log.Info("hidden");
  log.Debugf("hidden {}", 1);
  log.Warn(Join("服务端关闭,", "EOF"));
  // Logln joins its arguments with single blanks, giving "a 1 b".
  log.Logln(Level::Error, "a", 1, "b");
  log.Logln(Level::Debug, "not", "shown");
  const std::string text = cap.text();
  std::regex line(
      R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" level=warning msg="服务端关闭, EOF"
time="[^"]+" level=error msg="a 1 b"
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A level that is off must not format its arguments.
struct Counting {
  // Counter that grows each time the value is formatted, which reveals whether a disabled level
  // did any formatting.
  int* n;
};

}  // namespace
}  // namespace logger

// A fmt::formatter specialization has to be declared outside namespace logger, hence the close and
// reopen around it.
template <>
struct fmt::formatter<logger::Counting> : fmt::formatter<int> {
  auto format(const logger::Counting& c, fmt::format_context& ctx) const {
    ++*c.n;
    return fmt::formatter<int>::format(*c.n, ctx);
  }
};

namespace logger {
namespace {

TEST(LoggerLine, LevelOffCostsNoFormatting) {
  runtime_test::CapturedLogger cap(Level::Error);
  int n = 0;
  // Neither Debug nor Info passes the Error threshold, so n must stay 0. The Errorf below formats
  // exactly once.
  cap.log().Debugf("{}", Counting{&n});
  cap.log().Logln(Level::Info, Counting{&n});
  EXPECT_EQ(n, 0);
  cap.log().Errorf("{}", Counting{&n});
  EXPECT_EQ(n, 1);
}

TEST(LoggerLine, FatalExitsWithStatusOne) {
  // The threadsafe style runs the death test in a freshly executed child process rather than a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Default().Fatal(Join("连接mqtt错误,", "refused")), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"连接mqtt错误, refused\"");
}

TEST(LoggerLine, NewLoggerLevels) {
  EXPECT_EQ(NewLogger("Debug")->level(), Level::Debug);
  EXPECT_EQ(NewLogger("WARN")->level(), Level::Warn);
  EXPECT_EQ(NewLogger("verbose")->level(), Level::Error);
  // An empty name also falls back to Error.
  EXPECT_EQ(NewLogger("")->level(), Level::Error);
  EXPECT_EQ(NewLogger("INFO")->level(), Level::Info);
}

}  // namespace
}  // namespace logger
