/*
 * Turns a batch built back to back in one string into views, one MQTT batch and one AMQP batch,
 * hands them to the sink and copies each record's outcome to its slot; log records have no slot
 * and get no result. The views point into text_, so clearing it has to wait until both batches
 * have returned.
 */
#include "runtime/outbound/outbox.h"

namespace outbound {

void BatchOutbox::Send(Sink& sink, std::vector<Status>& results, metrics::Metrics* metrics) {
  results.assign(records_, Status{});
  const std::string_view text = text_;
  mqtt_.clear();
  amqp_.clear();
  mqtt_slots_.clear();
  amqp_slots_.clear();
  for (const auto& m : msgs_) {
    const auto key = text.substr(m.key, m.key_len);
    const auto body = text.substr(m.body, m.body_len);
    // A record's uid ends where its body starts, since its key was written right before the body;
    // an empty device marks a log record.
    const auto device = m.slot != kNoSlot ? text.substr(m.uid, m.body - m.uid) : std::string_view();
    if (m.amqp) {
      amqp_.push_back({kRecordExchange, key, body, device});
      amqp_slots_.push_back(m.slot);
    } else {
      mqtt_.push_back({key, body, device});
      mqtt_slots_.push_back(m.slot);
    }
  }
  if (!mqtt_.empty()) {
    mqtt_results_.assign(mqtt_.size(), Status{});
    sink.MqttBatch(mqtt_, mqtt_results_);
    for (std::size_t i = 0; i < mqtt_.size(); ++i)
      if (mqtt_slots_[i] != kNoSlot) {
        results[mqtt_slots_[i]] = mqtt_results_[i];
        if (metrics) metrics->Records(false, mqtt_results_[i].has_value()).Increment();
      }
  }
  if (!amqp_.empty()) {
    amqp_results_.assign(amqp_.size(), Status{});
    sink.AmqpBatch(amqp_, amqp_results_);
    for (std::size_t i = 0; i < amqp_.size(); ++i) {
      results[amqp_slots_[i]] = amqp_results_[i];
      if (metrics) metrics->Records(true, amqp_results_[i].has_value()).Increment();
    }
  }
  text_.clear();
  msgs_.clear();
  records_ = 0;
  amqp_records_ = 0;
  // A batch far larger than usual (a burst) leaves no lasting buffer behind.
  if (text_.capacity() > (8u << 20)) std::string().swap(text_);
}

}  // namespace outbound
