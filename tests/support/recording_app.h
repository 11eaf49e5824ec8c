// A recording `driver::App` for driver tests: it keeps every point handed to WritePoints, every
// platform log record (level, uid, message) and every line the driver writes through
// GetLogger(). All operations are thread-safe; the driver calls them from its I/O threads while
// the test thread reads the recordings.
//
//   testsupport::RecordingApp app;                  // local logger at debug level
//   app.SetWriteResult([](const driver::Point& p) -> driver::Status { ... });  // optional
//   ... drive the driver ...
//   EXPECT_TRUE(app.WaitFor([&] { return app.PointCount() >= 2; }));
//   EXPECT_TRUE(app.HasLocal(logger::Level::Error, "资产 [u1] 未找到连接: 127.0.0.1:1502"));
//   EXPECT_TRUE(app.HasRecord("error", "u1", "读取结果转换失败: 无相应返回类型"));
//
// Batches: with SetBatching(true) the outbox forms keep what they get until Flush, which records
// it all at once (Flushes, LargestFlush); Sequence lists every record and point in the order they
// were recorded. SetPlatformLevel drops the log records below a level, as the runtime does.
//
// Local lines are captured through a stdio stream whose writes land in memory (fopencookie), so
// they go through the real logger and its line format; HasLocal matches the level and the whole
// message exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/driver/driver.h"
#include "runtime/logger/logger.h"

namespace testsupport {

struct LogRecord {
  std::string level;  // "debug", "info", "warn", "error"
  std::string uid;
  driver::Value message;
  // The message as text: a text message unchanged, anything else as compact JSON.
  std::string text() const {
    if (auto s = message.string()) return *s;
    return driver::Dump(message);
  }
};

class RecordingApp final : public driver::App {
 public:
  explicit RecordingApp(logger::Level level = logger::Level::Debug) {
    cookie_io_functions_t io{};
    io.write = &RecordingApp::CookieWrite;
    stream_ = fopencookie(this, "w", io);
    std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
    logger_ = std::make_unique<logger::Logger>(level, stream_);
  }
  ~RecordingApp() override {
    logger_.reset();
    std::fclose(stream_);
  }
  RecordingApp(const RecordingApp&) = delete;
  RecordingApp& operator=(const RecordingApp&) = delete;

  // ---- driver::App ---------------------------------------------------------------------------
  logger::Logger& GetLogger() override { return *logger_; }
  bool LogsAt(driver::LogLevel l) const override { return l >= platform_level_.load(); }
  std::unique_ptr<driver::Outbox> NewOutbox() override {
    if (!batching_) return driver::App::NewOutbox();
    return std::make_unique<Pending>();
  }
  void DeferLog(driver::Outbox& out, driver::LogLevel level, std::string_view uid,
                const driver::Value& m) override {
    auto* p = dynamic_cast<Pending*>(&out);
    if (!p) return driver::App::DeferLog(out, level, uid, m);
    static constexpr const char* kNames[] = {"debug", "info", "warn", "error"};
    if (LogsAt(level))
      p->items.push_back({LogRecord{kNames[static_cast<int>(level)], std::string(uid), m}, {}});
  }
  std::expected<std::size_t, std::string> DeferPoints(driver::Outbox& out,
                                                      driver::Point point) override {
    auto* p = dynamic_cast<Pending*>(&out);
    if (!p) return driver::App::DeferPoints(out, std::move(point));
    p->items.push_back({std::nullopt, std::move(point)});
    return p->points++;
  }
  void Flush(driver::Outbox& out, std::vector<driver::Status>& results) override {
    auto* p = dynamic_cast<Pending*>(&out);
    if (!p) return driver::App::Flush(out, results);
    results.clear();
    for (auto& item : p->items) {
      if (item.record) {
        Record(item.record->level.c_str(), item.record->uid, item.record->message);
      } else {
        results.push_back(WritePoints(std::move(item.point)));
      }
    }
    std::lock_guard lk(mu_);
    if (!p->items.empty()) ++flushes_;
    largest_flush_ = std::max(largest_flush_, p->items.size());
    p->items.clear();
    p->points = 0;
  }
  void LogDebug(std::string_view uid, const driver::Value& m) override {
    if (LogsAt(driver::LogLevel::Debug)) Record("debug", uid, m);
  }
  void LogError(std::string_view uid, const driver::Value& m) override {
    if (LogsAt(driver::LogLevel::Error)) Record("error", uid, m);
  }
  void LogInfo(std::string_view uid, const driver::Value& m) override {
    if (LogsAt(driver::LogLevel::Info)) Record("info", uid, m);
  }
  void LogWarn(std::string_view uid, const driver::Value& m) override {
    if (LogsAt(driver::LogLevel::Warn)) Record("warn", uid, m);
  }
  [[noreturn]] void Start(driver::Driver&, const std::vector<driver::Handler*>&) override {
    std::abort();
  }
  driver::Status WritePoints(driver::Point point) override {
    std::function<driver::Status(const driver::Point&)> result;
    {
      std::lock_guard lk(mu_);
      result = write_result_;
    }
    driver::Status st = result ? result(point) : driver::Status{};
    std::lock_guard lk(mu_);
    sequence_.push_back("point " + point.Uid);
    points_.push_back(std::move(point));
    return st;
  }

  // ---- set-up ---------------------------------------------------------------------------------
  // Before the driver asks for an outbox (its first poll).
  void SetBatching(bool on) { batching_ = on; }
  // Flush as a broker that answers a round trip later (FlushWaitsForBroker); a write result that
  // blocks then stands for a broker slow to confirm.
  void SetFlushWaits(bool on) { flush_waits_ = on; }
  bool FlushWaitsForBroker(const driver::Outbox& /*out*/) const override { return flush_waits_; }
  void SetPlatformLevel(driver::LogLevel l) { platform_level_ = l; }
  // What WritePoints returns for a point (default: success). Called outside the app's lock.
  void SetWriteResult(std::function<driver::Status(const driver::Point&)> f) {
    std::lock_guard lk(mu_);
    write_result_ = std::move(f);
  }
  // The runtime's rule: a point without uid cannot be published.
  static driver::Status RejectEmptyUid(const driver::Point& p) {
    if (p.Uid.empty()) return std::unexpected(std::string("uid为空"));
    return {};
  }

  // ---- recordings -----------------------------------------------------------------------------
  std::vector<driver::Point> Points() const {
    std::lock_guard lk(mu_);
    return points_;
  }
  std::size_t PointCount() const {
    std::lock_guard lk(mu_);
    return points_.size();
  }
  std::vector<driver::Point> PointsOf(std::string_view uid) const {
    std::lock_guard lk(mu_);
    std::vector<driver::Point> out;
    for (const auto& p : points_)
      if (p.Uid == uid) out.push_back(p);
    return out;
  }
  // "<level> <uid>" for a log record, "point <uid>" for a point, in the order recorded.
  std::vector<std::string> Sequence() const {
    std::lock_guard lk(mu_);
    return sequence_;
  }
  std::size_t Flushes() const {
    std::lock_guard lk(mu_);
    return flushes_;
  }
  std::size_t LargestFlush() const {
    std::lock_guard lk(mu_);
    return largest_flush_;
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t CountRecords(std::string_view level, std::string_view uid,
                           std::string_view text) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : records_)
      if (r.level == level && r.uid == uid && r.text() == text) ++n;
    return n;
  }
  bool HasRecord(std::string_view level, std::string_view uid, std::string_view text) const {
    return CountRecords(level, uid, text) > 0;
  }
  // Raw local lines (time="..." level=... msg=...).
  std::vector<std::string> LocalLines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t CountLocal(logger::Level level, std::string_view msg) const {
    std::string tail =
        " level=" + std::string(logger::LevelName(level)) + " msg=" + logger::QuoteValue(msg);
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
    return n;
  }
  bool HasLocal(logger::Level level, std::string_view msg) const {
    return CountLocal(level, msg) > 0;
  }
  // Local lines whose message starts with the prefix (any level).
  std::size_t CountLocalPrefix(std::string_view prefix) const {
    std::string quoted = logger::QuoteValue(prefix);
    quoted.pop_back();  // open quote kept, closing quote dropped
    std::string key = " msg=" + quoted;
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(key) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    points_.clear();
    records_.clear();
    lines_.clear();
    sequence_.clear();
    flushes_ = largest_flush_ = 0;
  }

  // Waits until pred holds, polling; false when the deadline passes.
  template <class P>
  static bool WaitFor(P pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  // What an outbox holds until Flush: a log record or a point.
  struct Pending final : driver::Outbox {
    struct Item {
      std::optional<LogRecord> record;
      driver::Point point;
    };
    std::vector<Item> items;
    std::size_t points = 0;
  };

  void Record(const char* level, std::string_view uid, const driver::Value& m) {
    std::lock_guard lk(mu_);
    sequence_.push_back(std::string(level) + " " + std::string(uid));
    records_.push_back(LogRecord{level, std::string(uid), m});
  }
  static ssize_t CookieWrite(void* cookie, const char* buf, size_t size) {
    auto* self = static_cast<RecordingApp*>(cookie);
    std::lock_guard lk(self->mu_);
    self->partial_.append(buf, size);
    std::size_t pos;
    while ((pos = self->partial_.find('\n')) != std::string::npos) {
      self->lines_.push_back(self->partial_.substr(0, pos));
      self->partial_.erase(0, pos + 1);
    }
    return static_cast<ssize_t>(size);
  }

  mutable std::mutex mu_;
  std::FILE* stream_ = nullptr;
  std::unique_ptr<logger::Logger> logger_;
  std::function<driver::Status(const driver::Point&)> write_result_;
  std::vector<driver::Point> points_;
  std::vector<LogRecord> records_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::vector<std::string> sequence_;
  std::atomic<bool> flush_waits_{false};
  std::atomic<bool> batching_{false};
  std::atomic<driver::LogLevel> platform_level_{driver::LogLevel::Debug};
  std::size_t flushes_ = 0, largest_flush_ = 0;
};

}  // namespace testsupport
