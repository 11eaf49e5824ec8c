#include "runtime/outbound/forwarder.h"

#include <algorithm>
#include <cmath>

#include "runtime/outbound/route.h"

namespace outbound {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The route of a buffered record on the broker in use (a disk buffer written by a run that
// published over the other broker is sent on this one).
std::string RouteFor(const buffer::Record& r, Broker broker) {
  const bool amqp = broker == Broker::Amqp;
  if (r.amqp == amqp) return r.route;
  return RecordKey(broker, r.device);
}

}  // namespace

Forwarder::Forwarder(std::unique_ptr<buffer::RecordBuffer> buf,
                     std::unique_ptr<Transport> transport, std::shared_ptr<logger::Logger> log,
                     metrics::Metrics* metrics, Options opts)
    : buf_(std::move(buf)),
      transport_(std::move(transport)),
      broker_(transport_->Kind()),
      log_(std::move(log)),
      metrics_(metrics),
      opts_(opts),
      tokens_(static_cast<double>(opts.window)),
      refill_(Clock::now()) {
  if (opts_.window == 0) opts_.window = 1;
  if (opts_.max_inflight == 0) opts_.max_inflight = 1;
  // Not under the lock: the transport may report at once, from within WatchLink.
  const bool up = transport_->WatchLink([this](bool now) { LinkChanged(now); });
  {
    std::lock_guard lk(mu_);
    if (!link_reported_) up_ = up;  // a report that came meanwhile is newer
  }
  sender_ = std::thread([this] { Run(); });
}

Forwarder::~Forwarder() {
  Close();
}

std::uint64_t Forwarder::Replayed() const {
  std::lock_guard lk(mu_);
  return replayed_;
}

std::uint64_t Forwarder::Rejected() const {
  std::lock_guard lk(mu_);
  return rejected_;
}

void Forwarder::RewindLocked() {
  flight_.clear();
  replaying_ = 0;
  sent_ = popped_;
  ++link_epoch_;
  cv_.notify_all();
}

void Forwarder::ReapLocked() {
  std::uint64_t through = 0;
  while (!flight_.empty() && flight_.front().token.Finished()) {
    if (!flight_.front().token.Error()) {
      // Failed without a loss reported (or before it): this one and everything after it again.
      RewindLocked();
      stalled_ = true;
      break;
    }
    through = flight_.front().seq;
    if (flight_.front().replay) {
      ++replayed_;
      --replaying_;
    }
    flight_.pop_front();
  }
  if (through > popped_) {
    popped_ = through;
    buf_->Pop(through);
  }
}

void Forwarder::RejectLocked(const buffer::Record& r, const std::string& reason) {
  ++rejected_;
  log_->Errorf("store-and-forward buffer: record of {} dropped, the broker can never take it: {}",
               r.device, reason);
}

void Forwarder::Mqtt(std::span<const Sink::MqttMessage> msgs, std::span<Status> results) {
  thread_local std::vector<Incoming> in;
  in.clear();
  for (const auto& m : msgs) in.push_back({m.device, m.topic, m.payload});
  Offer(in, results);
}

void Forwarder::Amqp(std::span<const Sink::AmqpMessage> msgs, std::span<Status> results) {
  thread_local std::vector<Incoming> in;
  in.clear();
  for (const auto& m : msgs) in.push_back({m.device, m.routing_key, m.body});
  Offer(in, results);
}

void Forwarder::Offer(std::span<const Incoming> in, std::span<Status> results) {
  std::lock_guard lk(mu_);
  if (closed_) {
    for (auto& r : results) r = std::unexpected(std::string("store-and-forward buffer closed"));
    return;
  }
  ReapLocked();
  out_.clear();
  out_seqs_.clear();
  bool waiting = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto& m = in[i];
    if (auto ok = CheckRecord(broker_, m.route, m.body.size()); !ok) {
      results[i] = ok;
      continue;
    }
    results[i] = {};
    // Into the buffer first: it leaves only on its acknowledgement.
    const std::uint64_t seq = buf_->Push({std::string(m.device), std::string(m.route),
                                          std::string(m.body), broker_ == Broker::Amqp});
    if (!up_ || stalled_ || sent_ + 1 != seq ||
        flight_.size() + out_.size() >= opts_.max_inflight) {
      waiting = true;  // its turn comes after what is before it: the sender's
      continue;
    }
    out_.push_back({m.route, m.body});
    out_seqs_.push_back(seq);
    sent_ = seq;
  }
  // Right behind a backlog still in flight: they waited for the outage's replay, counted so.
  if (!out_.empty()) HandLocked(out_, out_seqs_, replaying_ > 0);
  if (waiting || stalled_) cv_.notify_all();
}

void Forwarder::HandLocked(std::span<const Transport::Record> out,
                           std::span<const std::uint64_t> seqs, bool replay) {
  acks_.clear();
  transport_->Publish(out, acks_);
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    if (k >= acks_.size() || (acks_[k].Finished() && !acks_[k].Error())) {
      // Refused at once, and so is everything after it: the link is going (its report
      // follows), and these are sent again in their turn.
      stalled_ = true;
      sent_ = seqs[k] - 1;
      break;
    }
    flight_.push_back({seqs[k], std::move(acks_[k]), replay});
    replaying_ += replay ? 1 : 0;
  }
  ReapLocked();
}

void Forwarder::LinkChanged(bool up) {
  std::lock_guard lk(mu_);
  if (stop_) return;
  if (!up) {
    // What is in flight stays in the buffer and goes again, in order, after the reconnection.
    RewindLocked();
    stalled_ = false;
  }
  up_ = up;
  link_reported_ = true;
  cv_.notify_all();
}

std::size_t Forwarder::Allowance(std::size_t want) {
  const auto now = Clock::now();
  const double dt = std::chrono::duration<double>(now - refill_).count();
  refill_ = now;
  tokens_ = std::min(static_cast<double>(opts_.window), tokens_ + dt * opts_.rate);
  const auto n = std::min<std::size_t>(want, static_cast<std::size_t>(std::floor(tokens_)));
  tokens_ -= static_cast<double>(n);
  return n;
}

void Forwarder::Gauges() {
  for (const auto& e : buf_->TakeErrors()) log_->Errorf("store-and-forward buffer: {}", e);
  if (!metrics_) return;
  const std::uint64_t dropped = buf_->Dropped();
  if (dropped > counted_drops_) {
    metrics_->buffer_dropped().Increment(static_cast<double>(dropped - counted_drops_));
    counted_drops_ = dropped;
  }
  metrics_->buffer_records().Set(static_cast<double>(buf_->Size()));
  metrics_->buffer_bytes(false).Set(static_cast<double>(buf_->MemoryBytes()));
  metrics_->buffer_bytes(true).Set(static_cast<double>(buf_->DiskBytes()));
  if (replayed_ > counted_replayed_) {
    metrics_->buffer_replayed().Increment(static_cast<double>(replayed_ - counted_replayed_));
    counted_replayed_ = replayed_;
  }
  if (rejected_ > counted_rejected_) {
    metrics_->buffer_rejected().Increment(static_cast<double>(rejected_ - counted_rejected_));
    counted_rejected_ = rejected_;
  }
  const std::uint64_t unreadable = buf_->Unreadable();
  if (unreadable > counted_unreadable_) {
    metrics_->buffer_unreadable().Increment(static_cast<double>(unreadable - counted_unreadable_));
    counted_unreadable_ = unreadable;
  }
}

void Forwarder::WarnDrops() {
  const std::uint64_t dropped = buf_->Dropped();
  if (dropped <= reported_drops_) return;
  log_->Warnf("store-and-forward buffer full: {} oldest records dropped during the broker outage",
              dropped - reported_drops_);
  reported_drops_ = dropped;
}

void Forwarder::Run() {
  std::unique_lock lk(mu_);
  std::vector<buffer::Entry> batch;
  std::vector<std::string> routes;
  std::vector<Transport::Record> out;
  std::vector<std::uint64_t> seqs;
  auto gauges = Clock::now() - 1s;
  // Waits a little, without the lock, for the oldest acknowledgement (or just a little).
  auto await_oldest = [&] {
    if (flight_.empty()) {
      cv_.wait_for(lk, 5ms);
      return;
    }
    auto t = flight_.front().token;
    lk.unlock();
    t.WaitFor(5ms);
    lk.lock();
  };
  for (;;) {
    if (Clock::now() - gauges >= 100ms) {
      Gauges();
      gauges = Clock::now();
    }
    if (stop_) return;
    if (!up_) {
      cv_.wait_for(lk, 200ms);
      continue;
    }
    ReapLocked();
    if (closed_) {  // Close waits for the acknowledgements; nothing new goes out
      await_oldest();
      continue;
    }
    if (stalled_) {
      // A refusal: the link is going (its report follows); sent again from the refused one.
      stalled_ = false;
      cv_.wait_for(lk, 100ms, [&] { return stop_; });
      continue;
    }
    if (buf_->Newest() <= sent_) {
      // Nothing waits: the outage's backlog (if any) is sent once no replayed record is in
      // flight any more, and only live records are.
      if (replaying_ == 0) WarnDrops();
      if (flight_.empty()) {
        cv_.wait_for(lk, 200ms, [&] { return stop_ || buf_->Newest() > sent_; });
      } else {
        await_oldest();
      }
      continue;
    }
    const std::size_t room =
        std::min(opts_.max_inflight - std::min(opts_.max_inflight, flight_.size()),
                 opts_.window - std::min(opts_.window, replaying_));
    const std::size_t n = room == 0 ? 0 : Allowance(room);
    if (n == 0) {
      // Cap or pace reached: wait for the oldest acknowledgement or the next tokens.
      await_oldest();
      continue;
    }
    const std::uint64_t after = sent_;
    const std::uint64_t epoch = link_epoch_;
    lk.unlock();
    buf_->Peek(after, n, batch);
    routes.clear();
    routes.reserve(batch.size());  // `out` holds views of these
    for (const auto& e : batch) routes.push_back(RouteFor(e.record, broker_));
    lk.lock();
    const std::uint64_t before = sent_;
    if (epoch == link_epoch_ && up_ && !closed_ && !stop_) {
      // Nothing else moves sent_ forward meanwhile: callers send live only with nothing
      // waiting before their record, and these records are waiting.
      out.clear();
      seqs.clear();
      auto hand = [&] {
        if (!out.empty()) HandLocked(out, seqs, true);
        out.clear();
        seqs.clear();
      };
      for (std::size_t i = 0; i < batch.size() && !stalled_; ++i) {
        const auto& e = batch[i];
        if (e.seq <= sent_) continue;
        if (auto ok = CheckRecord(broker_, routes[i], e.record.body.size()); !ok) {
          // Dropped, so that it blocks nothing: it goes with the acknowledgements before it.
          hand();
          if (stalled_) break;
          RejectLocked(e.record, ok.error());
          flight_.push_back({e.seq, conn::Token::Done({}), false});
          sent_ = e.seq;
          continue;
        }
        out.push_back({routes[i], e.record.body});
        seqs.push_back(e.seq);
        sent_ = e.seq;
      }
      hand();
    }
    // What the batch did not use goes back to the pace.
    const std::size_t used = sent_ > before ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  n, static_cast<std::uint64_t>(sent_ - before)))
                                            : 0;
    tokens_ += static_cast<double>(n - used);
    if (used == 0 && !stalled_) await_oldest();
  }
}

void Forwarder::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  const auto deadline = Clock::now() + opts_.close_wait;
  ReapLocked();
  while (!flight_.empty() && up_ && Clock::now() < deadline) {
    auto t = flight_.front().token;
    lk.unlock();
    t.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    lk.lock();
    ReapLocked();
  }
  flight_.clear();
  replaying_ = 0;
  stop_ = true;
  cv_.notify_all();
  lk.unlock();
  if (sender_.joinable()) sender_.join();
  lk.lock();
  WarnDrops();
  Gauges();
  lk.unlock();
  // Whatever is still held was not acknowledged: kept on disk, or said to be lost.
  const std::uint64_t held = buf_->Size();
  const buffer::Closed closed = buf_->Close();
  if (closed.lost > 0) {
    log_->Errorf(
        "store-and-forward buffer: {} records not acknowledged by the broker lost at stop: {}",
        closed.lost,
        closed.error.empty() ? std::string("no buffer.dir to keep them") : closed.error);
  }
  if (held > closed.lost) {
    log_->Infof("store-and-forward buffer: {} records not acknowledged kept in {}",
                held - closed.lost, buf_->Dir().string());
  }
}

}  // namespace outbound
