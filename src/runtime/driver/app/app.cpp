/*
 * Turns data points into broker records and hands them to the Sink, either one at a time through
 * WritePoints or batched through an Outbox. DeferPoints appends each record's topic and body to
 * the outbox's single text buffer and keeps only offsets. Flush turns those offsets into MQTT and
 * AMQP batches, sends them, and copies each sink result back to the slot DeferPoints returned. The
 * transport is chosen per record by cfg_.sendMethod: "rabbit" means AMQP, and any other value
 * means MQTT.
 */
#include "runtime/driver/app/app.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "runtime/driver/app/outbox.h"
#include "runtime/driver/app/publish.h"

namespace driver {

// Draws each of n characters from the 62-character alphabet, using a generator seeded from the
// wall clock in nanoseconds; n of zero or below gives an empty string.
std::string GetRandomString(int n) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  s.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) s += kAlphabet[pick(gen)];
  return s;
}

namespace app {

// serviceId_ is a fresh 20-character random string for each App, while the other identities are
// copied from the config.
App::App(Config cfg, std::shared_ptr<logger::Logger> log, std::unique_ptr<Sink> sink)
    : Logger(std::move(log)),
      cfg_(std::move(cfg)),
      sink_(std::move(sink)),
      driverId_(cfg_.driverId),
      serviceId_(GetRandomString(20)),
      driverName_(cfg_.driverName),
      distributed_(cfg_.distributed),
      host_(cfg_.host),
      port_(cfg_.port) {}

App::~App() = default;

// Sends one record at once as a one-element batch, so sent holds whatever the sink writes into its
// single result slot. An AMQP record goes to exchange "data" with routing key "data.<uid>", and an
// MQTT record goes to topic "data/<uid>".
Status App::WritePoints(Point point) {
  auto record = publish::BuildRecord(point, *Logger);
  if (!record) return std::unexpected(std::move(record.error()));
  Logger->Debugf("保存数据,{}", *record);
  const bool rabbit = cfg_.sendMethod == "rabbit";
  Status sent;
  if (rabbit) {
    const std::string key = "data." + point.Uid;
    const Sink::AmqpMessage msg{"data", key, *record, point.Uid};
    sink_->AmqpBatch({&msg, 1}, {&sent, 1});
  } else {
    const std::string topic = "data/" + point.Uid;
    const Sink::MqttMessage msg{topic, *record, point.Uid};
    sink_->MqttBatch({&msg, 1}, {&sent, 1});
  }
  if (metrics_) metrics_->Records(rabbit, sent.has_value()).Increment();
  return sent;
}

std::unique_ptr<Outbox> App::NewOutbox() {
  return std::make_unique<BatchOutbox>();
}

// Keeps offsets rather than views because later appends may reallocate o.text. For example, an
// empty MQTT outbox, uid "d1" and a 10-byte record give text "data/d1" plus the body: topic 0,
// length 7, body 7, length 10, slot 0. out must come from this App's NewOutbox, since it is cast
// to BatchOutbox.
std::expected<std::size_t, std::string> App::DeferPoints(Outbox& out, Point point) {
  auto record = publish::BuildRecord(point, *Logger);
  if (!record) return std::unexpected(std::move(record.error()));
  Logger->Debugf("保存数据,{}", *record);
  auto& o = static_cast<BatchOutbox&>(out);
  const bool amqp = cfg_.sendMethod == "rabbit";
  const std::size_t topic = o.text.size();
  o.text += amqp ? "data." : "data/";
  o.text += point.Uid;
  const std::size_t body = o.text.size();
  o.text += *record;
  const std::size_t slot = o.records++;
  o.msgs.push_back({topic, body - topic, body, o.text.size() - body, amqp, slot});
  return slot;
}

void App::Flush(Outbox& out, std::vector<Status>& results) {
  auto& o = static_cast<BatchOutbox&>(out);
  // Every slot starts as the default Status and keeps it unless a sink result for that slot
  // replaces it.
  results.assign(o.records, Status{});
  // These views stay valid because o.text is not touched until both batches have been sent.
  const std::string_view text = o.text;
  o.mqtt.clear();
  o.amqp.clear();
  o.mqtt_slots.clear();
  o.amqp_slots.clear();
  for (const auto& m : o.msgs) {
    const auto topic = text.substr(m.topic, m.topic_len);
    const auto body = text.substr(m.body, m.body_len);
    // A record's topic or routing key is "data/" or "data." and the device uid.
    const auto device = m.slot != BatchOutbox::kNoSlot ? topic.substr(5) : std::string_view();
    if (m.amqp) {
      o.amqp.push_back({"data", topic, body, device});
      o.amqp_slots.push_back(m.slot);
    } else {
      o.mqtt.push_back({topic, body, device});
      o.mqtt_slots.push_back(m.slot);
    }
  }
  // MQTT first: a device's log records of a poll go out before its record, as they were made.
  if (!o.mqtt.empty()) {
    o.mqtt_results.assign(o.mqtt.size(), Status{});
    sink_->MqttBatch(o.mqtt, o.mqtt_results);
    // Only messages with a slot report a result and count in the metrics, split by transport and
    // by success.
    for (std::size_t i = 0; i < o.mqtt.size(); ++i)
      if (o.mqtt_slots[i] != BatchOutbox::kNoSlot) {
        results[o.mqtt_slots[i]] = o.mqtt_results[i];
        if (metrics_) metrics_->Records(false, o.mqtt_results[i].has_value()).Increment();
      }
  }
  if (!o.amqp.empty()) {
    o.amqp_results.assign(o.amqp.size(), Status{});
    sink_->AmqpBatch(o.amqp, o.amqp_results);
    for (std::size_t i = 0; i < o.amqp.size(); ++i) {
      results[o.amqp_slots[i]] = o.amqp_results[i];
      if (metrics_) metrics_->Records(true, o.amqp_results[i].has_value()).Increment();
    }
  }
  // Emptied so the same outbox can collect the next batch from slot 0.
  o.text.clear();
  o.msgs.clear();
  o.records = 0;
  // A batch far larger than usual (a burst) leaves no lasting buffer behind.
  if (o.text.capacity() > (8u << 20)) std::string().swap(o.text);
}

// True only for AMQP with at least one deferred record; MQTT outboxes and empty ones do not wait.
bool App::FlushWaitsForBroker(const Outbox& out) const {
  return cfg_.sendMethod == "rabbit" && static_cast<const BatchOutbox&>(out).records > 0;
}

// std::exit ends the process without unwinding the caller's stack; static destructors and atexit
// handlers still run.
void App::Exit(int code) {
  std::exit(code);
}

}  // namespace app
}  // namespace driver
