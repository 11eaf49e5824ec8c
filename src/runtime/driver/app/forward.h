// Store-and-forward: the sending side of the record buffer (buffer/record_buffer.h).
//
// With `buffer.memoryMB` above 0, NewApp puts a Forwarder between the records (data points) and
// the broker connection; platform log records never pass through it (they keep the QoS 0 fast
// path and are lost while the broker is away, as before). With `buffer.memoryMB` 0 there is no
// Forwarder at all and publishing is exactly what it was.
//
// Routing of a record of device D (Mqtt / Amqp below):
//   - D has records in the buffer (Holds), or the MQTT link is down: the record goes to the end
//     of the buffer. So while D's backlog is replayed its new records queue behind it and D's
//     records reach the broker in the order they were made.
//   - otherwise it is published now: MQTT at QoS 1 through the library (remembered until its
//     PUBACK), AMQP written to the connection. A record the connection refuses at once goes to
//     the buffer; one the broker can never take (a topic MQTT refuses, a payload beyond its limit)
//     is an error for the caller and is not buffered.
//   - when the MQTT link is lost (LinkChanged(false), called by the connection before it fails
//     its pending publications), every live record still waiting for its PUBACK goes to the
//     buffer, in the order it was sent. libmosquitto keeps those messages too and sends them
//     again after the reconnection (its PUBACK then finds no one waiting), so such a record may
//     arrive twice: duplicates are limited to records in flight at the loss, never a gap.
// A record taken by the buffer counts as published for the caller (it returns success).
//
// The sender thread (one per Forwarder) replays the buffer, oldest first, while the link is up:
//   MQTT: at QoS 1, at most `window` records in flight; the buffer is popped through the highest
//   sequence whose PUBACK came with every earlier one acknowledged too. A loss fails the tokens in
//   flight: they stay in the buffer and are sent again after the next reconnection (duplicates
//   again only of what was in flight).
//   AMQP: rabbitmq-c publishes without publisher confirms, so "taken" means written to the
//   connection (the channel's close-ok came back): a batch of at most `window` records is sent,
//   the buffer popped through the last of its leading successes; after a failure the sender waits
//   `retry` before trying again (the connection reconnects by itself).
// Pace: replay is capped at `rate` records per second (a token bucket, bursts of at most `window`)
// and the sender sleeps between bursts, so it takes a bounded share of one core and of the
// connection's lock; live records of devices without a backlog never wait for it. Replay must
// outrun the records the held devices keep adding (1,000 a second at 1,000 devices polled every
// second) with room to spare, and 5,000 a second at most keeps it to a fraction of a core. On a
// two-core machine (bench/buffer/run, 1,000 devices) a 30 s outage (30,000 records) replays at
// about 2,650 records/s, acknowledgements being the limit, in 18 s at a third of a core.
//
// Warnings and metrics: records the buffer dropped for room (oldest first) are counted; once per
// outage the application logger gets one warning with the count since the last one. An outage
// ends when its backlog is fully sent (records of held devices may still be dropped for room in
// the first moments after the reconnection, so the count is only complete then), or at stop.
// The sender refreshes the buffer's gauges (records, bytes in memory and on disk) and counts
// drops and replayed records.
//
// Threads: Mqtt, Amqp and LinkChanged may be called from any thread. One lock orders the live
// MQTT path against LinkChanged (the connection's own publish lock serialises those calls
// anyway). Close: waits at most `close_wait` for live records' PUBACKs, puts the unacknowledged
// ones into the buffer, stops the sender and closes the buffer (which spills memory to disk when
// a directory is set). After Close every record is refused with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/buffer/record_buffer.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/driver/app/app.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"

namespace driver::app {

class Forwarder {
 public:
  // What the forwarder needs of the connections (the real ones in NewApp, fakes in tests).
  struct Transport {
    // MQTT QoS 1, not retained: the token completes on the PUBACK, or with an error when the
    // link is lost first (or at once when the publish cannot be made).
    std::function<mqtt::Token(std::string_view topic, std::string_view payload)> publish;
    // AMQP: one status per publication, success once written to the connection.
    std::function<std::vector<Status>(std::span<const rabbit::Publication>)> amqp;
  };
  struct Options {
    std::size_t window = 100;               // records in flight while replaying
    double rate = 5000;                     // records per second, at most, while replaying
    std::chrono::milliseconds retry{1000};  // AMQP: wait after a failed replay
    std::chrono::milliseconds close_wait{1000};
    bool link_up = true;  // MQTT link state at construction (NewMqtt returned connected)
  };

  Forwarder(std::unique_ptr<buffer::RecordBuffer> buf, Transport transport,
            std::shared_ptr<logger::Logger> log, metrics::Metrics* metrics, Options opts);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder();  // Close()

  // Records only (device not empty); results[i] for msgs[i].
  void Mqtt(std::span<const Sink::MqttMessage> msgs, std::span<Status> results);
  void Amqp(std::span<const Sink::AmqpMessage> msgs, std::span<Status> results);
  // The MQTT connection's state (its observer).
  void LinkChanged(bool up);
  void Close();

  buffer::RecordBuffer& Buffer() { return *buf_; }
  std::uint64_t Replayed() const;

 private:
  struct Live {
    buffer::Record record;
    mqtt::Token token;
  };
  void PushLocked(buffer::Record r);
  void ReapLiveLocked();
  void Run();
  void RunMqtt(std::unique_lock<std::mutex>& lk);
  void RunAmqp(std::unique_lock<std::mutex>& lk);
  // Paces replay; returns how many records may go now (at most `want`).
  std::size_t Allowance(std::size_t want);
  void Gauges();     // metrics from the buffer's counts
  void WarnDrops();  // the outage's warning, when records were dropped since the last one

  std::unique_ptr<buffer::RecordBuffer> buf_;
  Transport transport_;
  std::shared_ptr<logger::Logger> log_;
  metrics::Metrics* metrics_;
  Options opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool up_;
  bool closed_ = false;
  bool stop_ = false;
  std::uint64_t link_epoch_ = 0;  // bumped on every loss: replays in flight then are void
  std::deque<Live> live_;         // MQTT records sent live, oldest first, not yet acknowledged
  std::uint64_t replayed_ = 0;
  std::uint64_t reported_drops_ = 0;  // buffer drops already warned about
  std::uint64_t counted_drops_ = 0;   // buffer drops already added to the metric
  std::uint64_t counted_replayed_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refill_{};
  std::thread sender_;
};

}  // namespace driver::app
