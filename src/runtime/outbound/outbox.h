// A batch of messages on its way out: the application object's outbox (App::NewOutbox).
//
// The records and platform log records of a batch are built back to back in one buffer, each
// with its route already made (route.h), until Send hands them to the sink: one MQTT batch (log
// records and MQTT records, in the order they were made) and one AMQP batch. Used by one thread
// at a time; Send empties it and keeps its buffers for the next batch.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/driver.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbound/route.h"
#include "runtime/outbound/sink.h"

namespace outbound {

class BatchOutbox final : public driver::Outbox {
 public:
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

  // A record of device `uid` over `broker`, its body made by `body(std::string&)` (appending,
  // false to give up: nothing is kept). Returns its number among the batch's records.
  template <class Body>
  std::size_t AddRecord(Broker broker, std::string_view uid, Body&& body) {
    const std::size_t key = text_.size();
    AppendRecordKey(text_, broker, uid);
    const std::size_t start = text_.size();
    body(text_);
    const std::size_t slot = records_++;
    if (broker == Broker::Amqp) ++amqp_records_;
    msgs_.push_back({key, start - key, start, text_.size() - start, start - uid.size(),
                     broker == Broker::Amqp, slot});
    return slot;
  }
  // A platform log record on `prefix` + `uid`, its body made by `body(std::string&)`; nothing is
  // kept when `body` returns false.
  template <class Body>
  void AddLog(std::string_view prefix, std::string_view uid, Body&& body) {
    const std::size_t topic = text_.size();
    text_ += prefix;
    text_ += uid;
    const std::size_t start = text_.size();
    if (!body(text_)) {
      text_.resize(topic);
      return;
    }
    msgs_.push_back({topic, start - topic, start, text_.size() - start, 0, false, kNoSlot});
  }

  std::size_t records() const { return records_; }
  // Records over AMQP: their Send waits for the broker's confirms.
  bool HasAmqpRecords() const { return amqp_records_ > 0; }

  // Hands the batch to `sink` and empties it: results[slot] is each record's outcome, counted in
  // `metrics` (when given) under its transport. MQTT first: a device's log records of a poll go
  // out before its record, as they were made.
  void Send(Sink& sink, std::vector<Status>& results, metrics::Metrics* metrics);

 private:
  // One message: where its topic (MQTT) or routing key (AMQP, exchange "data"), its body and,
  // for a record, its device uid (the end of its key) lie in `text_`.
  struct Msg {
    std::size_t key, key_len, body, body_len, uid;
    bool amqp;
    std::size_t slot;
  };
  std::string text_;
  std::vector<Msg> msgs_;
  std::size_t records_ = 0;
  std::size_t amqp_records_ = 0;
  // Send's scratch, kept between batches.
  std::vector<Sink::MqttMessage> mqtt_;
  std::vector<Sink::AmqpMessage> amqp_;
  std::vector<std::size_t> mqtt_slots_, amqp_slots_;
  std::vector<Status> mqtt_results_, amqp_results_;
};

}  // namespace outbound
