/*
 * Checks the logger's line format through fixed cases compared with exact strings. It covers
 * message quoting, parsing of level names, the blank-joining of arguments and the layout of the
 * RFC 3339 timestamp.
 */
#include "runtime/logger/logger.h"

#include <gtest/gtest.h>

namespace logger {
namespace {

TEST(Logger, LineFormatAndQuoting) {
  struct Case {
    std::string msg;
    std::string want;
  };
  // Letters, digits and the punctuation in the first case stay bare. The message with non-ASCII
  // text, a comma and a blank is quoted, inner quotes get a backslash, and an empty message leaves
  // nothing after "msg=".
  const Case cases[] = {
      {"plain-text_1.2/@^+", "msg=plain-text_1.2/@^+"},
      {"服务端关闭, broken pipe", "msg=\"服务端关闭, broken pipe\""},
      {"say \"hi\"", "msg=\"say \\\"hi\\\"\""},
      {"", "msg="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine("2020-09-01T08:05:03+08:00", Level::Info, c.msg),
              "time=\"2020-09-01T08:05:03+08:00\" level=info " + c.want);
  }
}

TEST(Logger, LevelParsing) {
  struct Case {
    const char* name;
    bool ok;
    Level want;
  };
  // Names match regardless of case, and "warning" is accepted for Warn. For the failing "verbose",
  // only the return value is checked.
  const Case cases[] = {{"Debug", true, Level::Debug},
                        {"WARN", true, Level::Warn},
                        {"warning", true, Level::Warn},
                        {"trace", true, Level::Trace},
                        {"verbose", false, Level::Info}};
  for (const auto& c : cases) {
    Level l = Level::Info;
    EXPECT_EQ(ParseLevel(c.name, l), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(l, c.want) << c.name;
    }
  }
  // An unknown name makes NewLogger fall back to Error, not Info.
  EXPECT_EQ(NewLogger("verbose")->level(), Level::Error);
  EXPECT_EQ(NewLogger("Debug")->level(), Level::Debug);
}

TEST(Logger, JoinUsesSingleBlanks) {
  EXPECT_EQ(Join("服务端关闭,", "eof", 3), "服务端关闭, eof 3");
}

TEST(Logger, Rfc3339HasOffsetWithColon) {
  std::string t = Rfc3339Now();
  ASSERT_GE(t.size(), 25u);
  // With "+08:00" the colon sits third from the end. 25 is the length of
  // "2020-09-01T08:05:03+08:00".
  EXPECT_EQ(t[t.size() - 3], ':');
}

}  // namespace
}  // namespace logger
