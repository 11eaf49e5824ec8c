// Test helpers of the runtime tests: a captured logger and a recording sink.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app/app.h"
#include "runtime/logger/logger.h"

namespace runtime_test {

// A logger whose lines land in memory.
class CapturedLogger {
 public:
  // open_memstream gives a FILE* that writes into a growing heap buffer and reports it through
  // buf_ and len_. file_ is declared before log_, so the stream exists before the logger is built
  // on it. The Debug default keeps every level.
  explicit CapturedLogger(logger::Level level = logger::Level::Debug)
      : file_(open_memstream(&buf_, &len_)), log_(std::make_shared<logger::Logger>(level, file_)) {}
  // The stream owns the buffer until it is closed, so fclose must come before free.
  ~CapturedLogger() {
    std::fclose(file_);
    std::free(buf_);
  }
  logger::Logger& log() { return *log_; }
  std::shared_ptr<logger::Logger> shared() { return log_; }
  // fflush brings buf_ and len_ up to date with everything the logger has written.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
  std::shared_ptr<logger::Logger> log_;
};

struct Sent {
  std::string via;    // "mqtt" or "amqp"
  std::string topic;  // MQTT topic, or exchange + " " + routing key
  std::string payload;
};

// Each send is recorded under the mutex and returns result_, which is the default-constructed
// Status until Fail replaces it with an error. sent() returns a copy, so callers can read it while
// sends continue.
class RecordingSink final : public driver::app::Sink {
 public:
  driver::Status Mqtt(std::string_view topic, std::string_view payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"mqtt", std::string(topic), std::string(payload)});
    return result_;
  }
  driver::Status Amqp(std::string_view exchange, std::string_view key,
                      std::string_view body) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"amqp", std::string(exchange) + " " + std::string(key), std::string(body)});
    return result_;
  }
  void Close() override {}
  void Fail(std::string err) {
    std::lock_guard lock(mu_);
    result_ = std::unexpected(std::move(err));
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  driver::Status result_;
};

// nlohmann's parse throws on malformed text. The parsed JSON is converted to a driver Value and
// then to a tag shared as const.
inline std::shared_ptr<const driver::FieldTag> TagFrom(const std::string& json_text) {
  return driver::FieldTag::FromJson(driver::FromJson(nlohmann::json::parse(json_text)));
}

}  // namespace runtime_test
