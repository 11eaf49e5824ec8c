/*
 * Tests how TraceLog holds lines in memory and when it writes them: after the io_context turn that
 * traced them, at once past a 64 KiB buffer, on FlushFrameTrace from another thread, when an unrun
 * executor is destroyed, and at process exit. Each test traces into a temporary FILE through
 * OneTurn or its own io_context, then reads the file back. Lines and FileSize observe what has
 * actually reached the file. Each line is the prefix, a 20-character local-time stamp, then the
 * text or the frame's bytes as hex.
 */
#include "services/client/trace.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/log_capture.h"
#include "support/wait.h"

namespace services {
namespace {

namespace asio = boost::asio;
using B = std::vector<std::uint8_t>;

using testsupport::ReadAll;

// Only lines ended by '\n' are kept, and a trailing fragment is dropped, so a line count also
// proves every line was finished; "a\nb" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// Reads the size from the descriptor, so bytes still sitting in a stdio buffer are not counted.
long FileSize(std::FILE* f) {
  struct stat st {};
  fstat(fileno(f), &st);
  return static_cast<long>(st.st_size);
}

// Runs `f` as one handler of a fresh io_context and then everything it queued.
template <class F>
void OneTurn(F f) {
  // run() returns only once the handler and anything it posted, such as a deferred flush, have
  // finished.
  asio::io_context io;
  asio::post(io, [&] { f(io.get_executor()); });
  io.run();
}

// The prefix holds multibyte UTF-8 characters, so offsets below use strlen, which counts bytes.
constexpr const char* kPrefix = "链接 host=10.0.0.5:502: 0x0  ";
// The stamp "YYYY/MM/DD HH:MM:SS " is 10+1+8+1 = 20 characters, which is the fixed offset used
// after the prefix.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(FrameTrace, LineLayout) {
  struct Case {
    const char* name;
    std::string head;  // Frame when `bytes` is set, else Line
    std::optional<B> bytes;
    std::string want;  // after prefix and stamp
  };
  // 260 bytes, with values 0..255 followed by 0..3, so the hex runs "00 01 … ff 00 01 02 03".
  B big(260);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  std::string big_hex;
  for (std::size_t i = 0; i < big.size(); ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x", big[i]);
    big_hex += (i ? " " : "") + std::string(h);
  }
  const Case cases[] = {
      {"request", "modbus: sending ", B{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1},
       "modbus: sending 00 01 00 00 00 06 01 03 00 00 00 01"},
      {"reply", "modbus: received ", B{0, 1, 0, 0, 0, 5, 1, 3, 2, 0xAB, 0xFF},
       "modbus: received 00 01 00 00 00 05 01 03 02 ab ff"},
      {"noBytes", "modbus: received ", B{}, "modbus: received "},
      {"largestFrame", "modbus: received ", big, "modbus: received " + big_hex},
      {"note", "modbus: closing connection due to idle timeout: 150ms", std::nullopt,
       "modbus: closing connection due to idle timeout: 150ms"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // before and after bracket the turn, so a stamp taken just across a second boundary still
    // matches one of the candidate times.
    const std::time_t before = std::time(nullptr);
    OneTurn([&](asio::any_io_executor ex) {
      TraceLog log(kPrefix, out, ex);
      if (c.bytes)
        log.Frame(c.head, *c.bytes);
      else
        log.Line(c.head);
    });
    const std::time_t after = std::time(nullptr);
    const std::string text = ReadAll(out);
    std::fclose(out);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + kStamp + ".*"))) << lines[0];
    // Skips the prefix bytes and the 20-character stamp to compare only the traced text.
    EXPECT_EQ(lines[0].substr(std::strlen(kPrefix) + 20), c.want) << c.name;
    // The stamp is the local time of the line.
    bool stamped_now = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::tm tm{};
      localtime_r(&t, &tm);
      char want[32];
      std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &tm);
      // Compares the 20 characters after the prefix with each candidate second formatted the same
      // way.
      stamped_now |= lines[0].substr(std::strlen(kPrefix), 20) == want;
    }
    EXPECT_TRUE(stamped_now) << lines[0];
  }
}

TEST(FrameTrace, LinesOfOneTurnAreWrittenAfterIt) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  long inside = -1;
  OneTurn([&](asio::any_io_executor ex) {
    TraceLog log("p ", out, ex);
    for (int i = 0; i < 100; ++i) log.Frame("modbus: sending ", B{1, 2, 3});
    // Taken while the handler still runs; zero shows that all 100 frames are held in memory until
    // the turn ends.
    inside = FileSize(out);
  });
  EXPECT_EQ(inside, 0) << "nothing written while the turn lasts";
  const auto lines = Lines(ReadAll(out));
  std::fclose(out);
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::EndsWith("modbus: sending 01 02 03"));
}

TEST(FrameTrace, ABufferPast64KiBIsWrittenAtOnceInWholeLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::string inside;
  const B frame(100, 0x5A);
  OneTurn([&](asio::any_io_executor ex) {
    TraceLog log("p ", out, ex);
    // Each line is 2+20+17+299+1 = 339 bytes, so 300 lines come to about 101,700 bytes, past the
    // 64 KiB threshold.
    for (int i = 0; i < 300; ++i) log.Frame("modbus: received ", frame);  // ~100 KiB
    inside = ReadAll(out);
    // Returns the stream to its end, so whatever the trace still writes lands after the lines
    // already there.
    std::fseek(out, 0, SEEK_END);
  });
  // At least 64 KiB reached the file before the turn ended, and it ends on '\n', so the early
  // write did not split a line.
  EXPECT_GE(inside.size(), 64u * 1024);
  ASSERT_FALSE(inside.empty());
  EXPECT_EQ(inside.back(), '\n');
  // All 300 lines are present after the turn, so none were lost or repeated between the early
  // write and the final one.
  EXPECT_EQ(Lines(ReadAll(out)).size(), 300u);
  std::fclose(out);
}

TEST(FrameTrace, LinesOfAnExecutorThatGoesAwayUnrunAreWritten) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    asio::io_context io;
    asio::post(io, [&] {
      TraceLog log("p ", out, io.get_executor());
      log.Line("one");
      log.Line("two");
      // The flush stays queued; the io_context is destroyed at the closing brace, and the lines
      // must appear then.
      io.stop();  // the posted flush never runs
    });
    io.run();
    EXPECT_EQ(FileSize(out), 0);
  }
  EXPECT_EQ(Lines(ReadAll(out)).size(), 2u);
  std::fclose(out);
}

TEST(FrameTrace, FlushWritesTheLinesOfABusyThread) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::atomic<bool> traced{false}, release{false};
  // The thread keeps its turn open by spinning until release, so only FlushFrameTrace from the
  // main thread can get "pending" into the file.
  std::thread t([&] {
    OneTurn([&](asio::any_io_executor ex) {
      TraceLog log("p ", out, ex);
      log.Line("pending");
      traced = true;
      while (!release) std::this_thread::yield();  // the turn does not end
    });
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return traced.load(); }));
  EXPECT_EQ(FileSize(out), 0);
  FlushFrameTrace();
  EXPECT_THAT(ReadAll(out), ::testing::EndsWith("pending\n"));
  release = true;
  t.join();
  // After the turn ends and its own flush runs, the file still holds one line, so the earlier
  // flush emptied the buffer.
  EXPECT_EQ(Lines(ReadAll(out)).size(), 1u) << "written once";
  std::fclose(out);
}

TEST(FrameTrace, LinesPendingAtExitAreWritten) {
  // The threadsafe style runs the death test by re-executing the test binary instead of forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "frame_trace_exit.txt";
  EXPECT_EXIT(
      {
        std::FILE* out = std::fopen(path.c_str(), "w");
        auto* io = new asio::io_context;  // never destroyed, never run again
        asio::post(*io, [&] {
          TraceLog log("p ", out, io->get_executor());
          log.Line("last words");
          io->stop();
        });
        io->run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Read by the parent after the child exits; the leaked io_context ruled out any destructor
  // flush, so exit-time handling wrote the line.
  std::FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_THAT(ReadAll(in), ::testing::EndsWith("last words\n"));
  std::fclose(in);
  std::remove(path.c_str());
}

// Four event-loop threads trace to one FILE while another thread writes log lines through it:
// every line arrives whole, and each thread's lines in their order.
TEST(FrameTrace, ThreadsNeverMixTheirLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // 4 × 200 × 10 = 8000 trace lines, mixed with 500 log lines.
  constexpr int kThreads = 4, kTurns = 200, kPerTurn = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, out] {
      asio::io_context io;
      TraceLog log("thread=" + std::to_string(t) + " ", out, io.get_executor());
      int seq = 0;
      for (int turn = 0; turn < kTurns; ++turn) {
        // Each post is one turn of 10 frames; seq is shared only by this thread's turns, which run
        // in order.
        asio::post(io, [&] {
          for (int i = 0; i < kPerTurn; ++i, ++seq) {
            // Lines of 30 to 800 bytes.
            const B frame(static_cast<std::size_t>(seq % 260), static_cast<std::uint8_t>(t));
            log.Frame("seq=" + std::to_string(seq) + " ", frame);
          }
        });
      }
      io.run();
    });
  }
  std::thread logger([out] {
    for (int i = 0; i < 500; ++i) {
      const std::string line = "log line " + std::to_string(i) + std::string(200, '.') + "\n";
      // Flushing after each log line sends it out whole, so any split would come from the trace
      // writes.
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    }
  });
  for (auto& t : threads) t.join();
  logger.join();
  // Writes whatever the trace may still hold once every thread has ended.
  FlushFrameTrace();
  const auto lines = Lines(ReadAll(out));
  std::fclose(out);
  std::vector<int> next(kThreads, 0);
  int logs = 0;
  // Checked by hand: std::regex over thousands of lines is slow under the sanitizers.
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& l : lines) {
    if (l.starts_with("log line ")) {
      EXPECT_EQ(l, "log line " + std::to_string(logs) + std::string(200, '.'));
      ++logs;
      continue;
    }
    // "thread=T <stamp>seq=N <hex>"
    ASSERT_TRUE(l.starts_with("thread=") && l.size() > 29 && l[8] == ' ') << l;
    const int t = l[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // The stamp regex is checked only on each thread's first line, to keep the loop fast.
    if (next[static_cast<std::size_t>(t)] == 0) {
      EXPECT_TRUE(std::regex_match(l.substr(9, 20), stamp)) << l;
    }
    const std::string rest = l.substr(29);
    ASSERT_TRUE(rest.starts_with("seq=")) << l;
    const std::size_t blank = rest.find(' ');
    ASSERT_NE(blank, std::string::npos) << l;
    const int seq = std::stoi(rest.substr(4, blank - 4));
    // The seq must equal the number of that thread's lines seen so far, which proves they are in
    // order, with none missing or repeated.
    ASSERT_EQ(seq, next[static_cast<std::size_t>(t)]) << l;
    ++next[static_cast<std::size_t>(t)];
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", t);
    std::string want;
    // Rebuilds the hex as seq%260 copies of t's two digits; t=2, seq=3 gives "02 02 02".
    for (int i = 0; i < seq % 260; ++i) want += (i ? " " : "") + std::string(byte);
    ASSERT_EQ(rest.substr(blank + 1), want) << l;
  }
  EXPECT_EQ(logs, 500);
  // Each thread must account for 200 × 10 = 2000 lines.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[static_cast<std::size_t>(t)], kTurns * kPerTurn);
}

}  // namespace
}  // namespace services
