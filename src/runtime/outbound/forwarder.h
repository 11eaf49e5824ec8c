// Store-and-forward: the sending side of the record buffer (buffer/record_buffer.h).
//
// With `buffer.memoryMB` above 0, NewApp puts a Forwarder between the records (data points) and
// the broker connection, MQTT or AMQP alike; platform log records never pass through it (they
// keep the QoS 0 fast path and are lost while the broker is away, as before). With
// `buffer.memoryMB` 0 there is no Forwarder at all and publishing is exactly what it was.
//
// The connection is reached through a `Transport` (below): publish a batch without waiting, one
// acknowledgement per record (MQTT: its PUBACK; AMQP: the broker's basic.ack with publisher
// confirms, written without), and the link's state. Every record goes into the buffer first (it
// gets its sequence there) and leaves it only on its acknowledgement, so a record is never lost
// for having been "sent", and no caller ever waits on the broker. Records reach the connection
// strictly in sequence order, one FIFO for all devices, which is what keeps each device's records
// in the order they were made across outages, link losses and restarts:
//   - a record is handed to the connection at once, by the caller's thread, when the link is up,
//     every earlier record has been handed over already, and fewer than `max_inflight` records
//     await their acknowledgement; otherwise it waits in the buffer and the sender thread
//     publishes it in its turn. `max_inflight` (the setting `mqtt.maxInflight`, the same cap as
//     the MQTT client's in-flight window, and below the AMQP channel's unconfirmed cap) is the
//     back-pressure: beyond it records wait in the buffer, bounded by its limits, never in an
//     unbounded queue of a client.
//   - the buffer is popped through the highest sequence acknowledged with every earlier one
//     acknowledged too.
//   - when the link goes down (LinkChanged(false), which the transport reports before the
//     publications the loss ends fail; for AMQP also while the broker blocks the connection),
//     everything in flight stays in the buffer and is sent again from the first unacknowledged
//     record once the link is back; a publication refused at once, or failed without a loss
//     being reported (an AMQP basic.nack), stops the sending in the same way. The broker may
//     still have taken what was in flight, so such a record may arrive twice: duplicates are
//     limited to records in flight at the failure, never a gap. A record the broker refuses alone
//     (basic.nack) is sent again after the records already in flight behind it.
//   - a record the broker can never carry (MQTT: a topic it refuses, a payload beyond its limit;
//     AMQP: a routing key over 255 bytes) is the caller's error and is not buffered; one found in
//     the buffer (written by a run that published over the other broker, whose device uid makes
//     no valid route here) is dropped with an error line ("store-and-forward buffer: record of
//     <uid> dropped, the broker can never take it: ...") and counted
//     (modbus_driver_buffer_rejected_total), and the replay goes on behind it.
// A record taken by the buffer counts as published for the caller (it returns success).
//
// The sender thread (one per Forwarder) sends the buffer's backlog, oldest first, while the link
// is up, at most `window` records in flight while replaying (and never more than `max_inflight`
// in all); NewApp makes the window the whole cap.
// Pace: replay is capped at `rate` records per second (a token bucket, bursts of at most `window`)
// and the sender sleeps between bursts, so that it takes a bounded share of a core after a long
// outage. The rate must stay well above the rate records are made (live records wait behind the
// backlog), so that the backlog is caught up.
//
// Warnings and metrics: records the buffer dropped for room (oldest first, only when memory and
// disk are both full) are counted; once per outage the application logger gets one warning with
// the count since the last one. An outage ends when its backlog is fully sent, or at stop. The
// sender refreshes the buffer's gauges (records, bytes in memory and on disk), counts drops,
// replayed and rejected records and segment files set aside, and logs the buffer's errors (a
// segment file that cannot be read) as they come.
//
// Threads: Mqtt, Amqp and LinkChanged may be called from any thread; one lock orders them
// against the sender; the transport is called under it. Close: waits at most `close_wait` for the
// acknowledgements of records in flight, stops the sender and closes the buffer: every record not
// acknowledged stays in it and is spilled to `buffer.dir` ("store-and-forward buffer: N records
// not acknowledged kept in <dir>"), or, without a directory or when the spill fails, logged as
// lost with their count ("store-and-forward buffer: N records not acknowledged by the broker lost
// at stop: <reason>"). After Close every record is refused with an error.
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
#include "runtime/conn/token.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbound/route.h"
#include "runtime/outbound/sink.h"

namespace outbound {

// What the forwarder needs of a broker connection: the MQTT and AMQP adapters (broker_sink.cpp),
// scripted ones in tests. Called under the forwarder's lock; never blocks on the broker.
class Transport {
 public:
  // A record on its way out: its route on this broker (topic, or routing key on the "data"
  // exchange) and its body. The views need to live only for the call.
  struct Record {
    std::string_view route, body;
  };
  virtual ~Transport() = default;

  // The broker behind it: routes of buffered records are made and checked for it.
  virtual Broker Kind() const = 0;
  // Hands `batch` to the connection, in order, and appends one token per record to `acks`. A
  // token completes when the broker took its record, or with an error when the broker refused
  // it, the link went first, or it could not be handed over; in the last case it is complete on
  // return and so is every later record's of the batch (none of those was handed over either).
  virtual void Publish(std::span<const Record> batch, std::vector<conn::Token>& acks) = 0;
  // From now on `changed(up)` is told when the link starts or stops taking publications, on the
  // connection's thread (or at once, from within this call), before the publications a loss ends
  // fail; returns the state now.
  virtual bool WatchLink(std::function<void(bool up)> changed) = 0;
};

class Forwarder {
 public:
  struct Options {
    std::size_t window = 100;         // records in flight while replaying
    std::size_t max_inflight = 2000;  // records awaiting their acknowledgement, live and replayed
    double rate = 20000;              // records per second, at most, while replaying
    std::chrono::milliseconds close_wait{1000};
  };

  // Starts the sender and watches the transport's link.
  Forwarder(std::unique_ptr<buffer::RecordBuffer> buf, std::unique_ptr<Transport> transport,
            std::shared_ptr<logger::Logger> log, metrics::Metrics* metrics, Options opts);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder();  // Close()

  // Records only (device not empty), for the transport's broker; results[i] for msgs[i].
  void Mqtt(std::span<const Sink::MqttMessage> msgs, std::span<Status> results);
  void Amqp(std::span<const Sink::AmqpMessage> msgs, std::span<Status> results);
  // The link's state, as the transport reports it.
  void LinkChanged(bool up);
  void Close();

  buffer::RecordBuffer& Buffer() { return *buf_; }
  std::uint64_t Replayed() const;
  std::uint64_t Rejected() const;  // records dropped because the broker can never take them

 private:
  // A record handed to the connection, awaiting its acknowledgement.
  struct Flight {
    std::uint64_t seq;
    conn::Token token;
    bool replay;  // sent by the sender (counted as replayed once acknowledged)
  };
  // One record of a caller, whichever broker.
  struct Incoming {
    std::string_view device, route, body;
  };
  void Offer(std::span<const Incoming> in, std::span<Status> results);
  // Hands `out` (records `seqs`, in order) to the transport and takes them into the flight; stops
  // at the first one refused at once, which is sent again in its turn.
  void HandLocked(std::span<const Transport::Record> out, std::span<const std::uint64_t> seqs,
                  bool replay);
  // Pops what was acknowledged at the front of the flight; on a failed publication everything
  // from it is sent again (Rewind).
  void ReapLocked();
  void RewindLocked();
  void RejectLocked(const buffer::Record& r, const std::string& reason);
  void Run();
  // Paces replay; returns how many records may go now (at most `want`).
  std::size_t Allowance(std::size_t want);
  void Gauges();     // metrics from the buffer's counts, and its errors to the log
  void WarnDrops();  // the outage's warning, when records were dropped since the last one

  std::unique_ptr<buffer::RecordBuffer> buf_;
  std::unique_ptr<Transport> transport_;
  Broker broker_;
  std::shared_ptr<logger::Logger> log_;
  metrics::Metrics* metrics_;
  Options opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool link_reported_ = false;  // LinkChanged came (maybe while the constructor watched)
  bool closed_ = false;
  bool stop_ = false;
  bool stalled_ = false;          // a publication was refused: the sender retries first
  std::uint64_t link_epoch_ = 0;  // bumped on every rewind: a batch being prepared is void
  std::deque<Flight> flight_;     // in sequence order
  std::size_t replaying_ = 0;     // of flight_, sent by the sender
  std::uint64_t sent_ = 0;        // every record up to this one was handed over or popped
  std::uint64_t popped_ = 0;      // popped through
  std::uint64_t replayed_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t counted_rejected_ = 0;
  std::uint64_t counted_unreadable_ = 0;
  std::uint64_t reported_drops_ = 0;  // buffer drops already warned about
  std::uint64_t counted_drops_ = 0;   // buffer drops already added to the metric
  std::uint64_t counted_replayed_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refill_{};
  // Scratch of the live path and HandLocked, under the lock.
  std::vector<Transport::Record> out_;
  std::vector<std::uint64_t> out_seqs_;
  std::vector<conn::Token> acks_;
  std::thread sender_;
};

}  // namespace outbound
