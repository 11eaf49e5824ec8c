// The application object's outbox (App::NewOutbox): the records and platform log records of a
// batch, built and kept back to back in one buffer until App::Flush hands them to the sink. Used
// by one thread at a time; App::Flush empties it and keeps its buffers for the next batch.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "runtime/driver/app/app.h"

namespace driver::app {

struct BatchOutbox final : Outbox {
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  // One message: where its topic (MQTT) or routing key (AMQP, exchange "data") and its body lie
  // in `text`, and, for a record, its number among the batch's records.
  struct Msg {
    std::size_t topic, topic_len, body, body_len;
    bool amqp;
    std::size_t slot;
  };
  std::string text;
  std::vector<Msg> msgs;
  std::size_t records = 0;
  // Flush's scratch, kept between batches.
  std::vector<Sink::MqttMessage> mqtt;
  std::vector<Sink::AmqpMessage> amqp;
  std::vector<std::size_t> mqtt_slots, amqp_slots;
  std::vector<Status> mqtt_results, amqp_results;
};

// The body of a platform log record, appended to `out`; false, leaving `out` as it was, when the
// message has no JSON form.
bool AppendLogBody(std::string& out, std::string_view uid, bool with_uid, const Value& message);

}  // namespace driver::app
