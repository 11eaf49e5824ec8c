// WritePoints and the platform log from many threads at once, sharing tags and one logger.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/app/app.h"
#include "support.h"

namespace driver::app {
namespace {

using runtime_test::CapturedLogger;
using runtime_test::RecordingSink;
using runtime_test::TagFrom;

// Six threads each write 200 points and 200 info logs through one App and its recording sink,
// while switching the shared logger's level between Debug and Warn as they go.
TEST(Concurrent, WritePointsAndLogsFromManyThreads) {
  CapturedLogger cap(logger::Level::Debug);
  auto s = std::make_unique<RecordingSink>();
  RecordingSink* sink = s.get();
  Config cfg;
  cfg.driverId = "d";
  cfg.driverName = "n";
  App app(cfg, cap.shared(), std::move(s));

  // Raw 1234 scales to 1234/4000·100 = 30.85, rounds to one place as 30.9, then doubles to 61.8;
  // multiplying before rounding would give 61.7, which the check below would catch.
  auto tag = TagFrom(R"({"id":"p","tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,
      "maxValue":100},"fixed":1,"mod":2})");
  // "fixed" given as a string: points carrying this field still write successfully, as the zero
  // failure count shows.
  auto bad = TagFrom(R"({"id":"q","fixed":"1"})");
  constexpr int kThreads = 6, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Point p;
        p.Uid = "dev" + std::to_string(t);
        p.ModelId = "m";
        p.NodeId = "n";
        p.UnixTime = i;
        p.Fields = {{tag, Value(std::uint16_t{1234})}, {bad, Value(1)}};
        if (!app.WritePoints(std::move(p))) failures.fetch_add(1);
        app.LogInfo("dev" + std::to_string(t), Value(i));
        if (i % 50 == 0)
          app.GetLogger().set_level(i % 100 == 0 ? logger::Level::Debug : logger::Level::Warn);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto sent = sink->sent();
  // Every round sends exactly one data message and one log message: 2·6·200 = 2400.
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
  for (const auto& m : sent) {
    if (m.topic.starts_with("data/")) {
      EXPECT_NE(m.payload.find(R"("fields":{"p":61.8})"), std::string::npos) << m.payload;
    }
  }
  // Lines never interleave: each line is whole.
  const std::string text = cap.text();
  std::size_t start = 0, lines = 0;
  // Each line must end with a newline and begin with time=" and end with a quote; a line cut by
  // another thread's output breaks one of these.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    ASSERT_TRUE(line.starts_with("time=\"")) << line;
    ASSERT_TRUE(line.ends_with("\"")) << line;
    start = end + 1;
    ++lines;
  }
  EXPECT_GE(lines, static_cast<std::size_t>(kThreads * kRounds));  // one warning per point
}

}  // namespace
}  // namespace driver::app
