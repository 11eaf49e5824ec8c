// Store-and-forward: the sending side of the record buffer (buffer/record_buffer.h).
//
// With `buffer.memoryMB` above 0, NewApp puts a Forwarder between the records (data points) and
// the broker connection; platform log records never pass through it (they keep the QoS 0 fast
// path and are lost while the broker is away, as before). With `buffer.memoryMB` 0 there is no
// Forwarder at all and publishing is exactly what it was.
//
// MQTT: every record goes into the buffer first (it gets its sequence there) and leaves it only
// on its PUBACK, so a record is never lost for having been "sent". Records reach the connection
// strictly in sequence order, one FIFO for all devices, which is what keeps each device's records
// in the order they were made across outages, link losses and restarts:
//   - a record is published at once, by the caller's thread (QoS 1 through the library), when the
//     link is up, every earlier record has been handed to the connection already, and fewer than
//     `max_inflight` records await their PUBACK; otherwise it waits in the buffer and the sender
//     thread publishes it in its turn. `max_inflight` (the setting `mqtt.maxInflight`, the same
//     cap as the client library's in-flight window) is the back-pressure: beyond it records wait
//     in the buffer, bounded by its limits, never in an unbounded queue of the library.
//   - the buffer is popped through the highest sequence whose PUBACK came with every earlier one
//     acknowledged too.
//   - when the MQTT link is lost (LinkChanged(false), called by the connection before it fails
//     its pending publications), everything in flight stays in the buffer and is sent again from
//     the first unacknowledged record after the reconnection; a publication refused at once, or
//     failed without a loss being reported, stops the sending in the same way. libmosquitto may
//     still deliver what was in flight at the loss, so such a record may arrive twice:
//     duplicates are limited to records in flight at the loss, never a gap or a reordering.
//   - a record MQTT can never carry (a topic MQTT refuses, a payload beyond its limit) is the
//     caller's error and is not buffered; one found in the buffer (written by a run that published
//     over AMQP, whose device uid makes no valid topic) is dropped with an error line
//     ("store-and-forward buffer: record of <uid> dropped, the broker can never take it: ...")
//     and counted (modbus_driver_buffer_rejected_total), and the replay goes on behind it.
// AMQP: a record of a device with records in the buffer (Holds) goes to the end of the buffer;
// otherwise it is written to the connection at once, and one the connection refuses goes to the
// buffer. A routing key over 255 bytes can never be published: the caller's error live; in the
// buffer, dropped with the same error line and counted.
// A record taken by the buffer counts as published for the caller (it returns success).
//
// The sender thread (one per Forwarder) sends the buffer's backlog, oldest first, while the link
// is up:
//   MQTT: at most `window` records in flight while replaying (and never more than `max_inflight`
//   in all); NewApp makes the window the whole cap.
//   AMQP: a batch of at most `window` records is sent and "taken" means what the connection
//   reports (acknowledged by the broker with publisher confirms, written without): the buffer is
//   popped through the last of the batch's leading successes; after a failure the sender waits
//   `retry` before trying again (the connection reconnects by itself).
// Pace: replay is capped at `rate` records per second (a token bucket, bursts of at most `window`)
// and the sender sleeps between bursts, so that it takes a bounded share of a core after a long
// outage. The rate must stay well above the rate records are made (over MQTT live records wait
// behind the backlog), so that the backlog is caught up.
//
// Warnings and metrics: records the buffer dropped for room (oldest first, only when memory and
// disk are both full) are counted; once per outage the application logger gets one warning with
// the count since the last one. An outage ends when its backlog is fully sent, or at stop. The
// sender refreshes the buffer's gauges (records, bytes in memory and on disk), counts drops,
// replayed and rejected records and segment files set aside, and logs the buffer's errors (a
// segment file that cannot be read) as they come.
//
// Threads: Mqtt, Amqp and LinkChanged may be called from any thread; one lock orders them
// against the sender. Close: waits at most `close_wait` for the PUBACKs of records in flight,
// stops the sender and closes the buffer: every record not acknowledged stays in it and is
// spilled to `buffer.dir` ("store-and-forward buffer: N records not acknowledged kept in <dir>"),
// or, without a directory or when the spill fails, logged as lost with their count
// ("store-and-forward buffer: N records not acknowledged by the broker lost at stop: <reason>").
// After Close every record is refused with an error.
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
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbound/sink.h"

namespace outbound {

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
    std::size_t window = 100;         // records in flight while replaying
    std::size_t max_inflight = 2000;  // MQTT: records awaiting their PUBACK, live and replayed
    double rate = 20000;              // records per second, at most, while replaying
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
  std::uint64_t Rejected() const;  // records dropped because the broker can never take them

 private:
  // An MQTT record handed to the connection, awaiting its PUBACK.
  struct Flight {
    std::uint64_t seq;
    mqtt::Token token;
    bool replay;  // sent by the sender (counted as replayed once acknowledged)
  };
  void PushLocked(buffer::Record r);
  // Pops what was acknowledged at the front of the flight; on a failed publication everything
  // from it is sent again (Rewind).
  void ReapLocked();
  void RewindLocked();
  void RejectLocked(const buffer::Record& r, const std::string& reason);
  void Run();
  void RunMqtt(std::unique_lock<std::mutex>& lk);
  void RunAmqp(std::unique_lock<std::mutex>& lk);
  // Paces replay; returns how many records may go now (at most `want`).
  std::size_t Allowance(std::size_t want);
  void Gauges();     // metrics from the buffer's counts, and its errors to the log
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
  bool stalled_ = false;          // MQTT: a publication was refused: the sender retries first
  std::uint64_t link_epoch_ = 0;  // bumped on every rewind: a batch being prepared is void
  std::deque<Flight> flight_;     // MQTT, in sequence order
  std::size_t replaying_ = 0;     // of flight_, sent by the sender
  std::uint64_t sent_ = 0;        // MQTT: every record up to this one was handed over or popped
  std::uint64_t popped_ = 0;      // MQTT: popped through
  std::uint64_t replayed_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t counted_rejected_ = 0;
  std::uint64_t counted_unreadable_ = 0;
  std::uint64_t reported_drops_ = 0;  // buffer drops already warned about
  std::uint64_t counted_drops_ = 0;   // buffer drops already added to the metric
  std::uint64_t counted_replayed_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refill_{};
  std::thread sender_;
};

}  // namespace outbound
