#include "runtime/outbound/forwarder.h"

#include <algorithm>
#include <cmath>

#include "runtime/outbound/route.h"

namespace outbound {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool Done(const mqtt::Token& t) {
  return t.WaitFor(0ms);
}

// The route of a buffered record on the broker in use (a disk buffer written by a run that
// published over the other broker is sent on this one).
std::string RouteFor(const buffer::Record& r, bool amqp) {
  if (r.amqp == amqp) return r.route;
  return RecordKey(amqp ? Broker::Amqp : Broker::Mqtt, r.device);
}

}  // namespace

Forwarder::Forwarder(std::unique_ptr<buffer::RecordBuffer> buf, Transport transport,
                     std::shared_ptr<logger::Logger> log, metrics::Metrics* metrics, Options opts)
    : buf_(std::move(buf)),
      transport_(std::move(transport)),
      log_(std::move(log)),
      metrics_(metrics),
      opts_(opts),
      up_(opts.link_up),
      tokens_(static_cast<double>(opts.window)),
      refill_(Clock::now()) {
  if (opts_.window == 0) opts_.window = 1;
  if (opts_.max_inflight == 0) opts_.max_inflight = 1;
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

void Forwarder::PushLocked(buffer::Record r) {
  buf_->Push(std::move(r));
  cv_.notify_all();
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
  while (!flight_.empty() && Done(flight_.front().token)) {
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
  std::lock_guard lk(mu_);
  if (closed_) {
    for (auto& r : results) r = std::unexpected(std::string("store-and-forward buffer closed"));
    return;
  }
  ReapLocked();
  bool waiting = false;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (auto ok = CheckRecord(Broker::Mqtt, m.topic, m.payload.size()); !ok) {
      results[i] = ok;
      continue;
    }
    results[i] = {};
    // Into the buffer first: it leaves only on its PUBACK.
    const std::uint64_t seq =
        buf_->Push({std::string(m.device), std::string(m.topic), std::string(m.payload), false});
    if (!up_ || stalled_ || sent_ + 1 != seq || flight_.size() >= opts_.max_inflight) {
      waiting = true;  // its turn comes after what is before it: the sender's
      continue;
    }
    auto token = transport_.publish(m.topic, m.payload);
    if (Done(token) && !token.Error()) {
      stalled_ = true;  // refused at once: the link is going; the sender retries
      waiting = true;
      continue;
    }
    sent_ = seq;
    // Right behind a backlog still in flight: it waited for the outage's replay, counted so.
    const bool behind = replaying_ > 0;
    replaying_ += behind ? 1 : 0;
    flight_.push_back({seq, std::move(token), behind});
    if (Done(flight_.back().token)) ReapLocked();
  }
  if (waiting) cv_.notify_all();
}

void Forwarder::Amqp(std::span<const Sink::AmqpMessage> msgs, std::span<Status> results) {
  thread_local std::vector<std::size_t> now;
  thread_local std::vector<rabbit::Publication> pubs;
  now.clear();
  pubs.clear();
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      for (auto& r : results) r = std::unexpected(std::string("store-and-forward buffer closed"));
      return;
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (auto ok = CheckRecord(Broker::Amqp, msgs[i].routing_key, msgs[i].body.size()); !ok) {
        results[i] = ok;
        continue;
      }
      results[i] = {};
      if (buf_->Holds(msgs[i].device)) {
        PushLocked({std::string(msgs[i].device), std::string(msgs[i].routing_key),
                    std::string(msgs[i].body), true});
      } else {
        now.push_back(i);
        pubs.push_back({msgs[i].exchange, msgs[i].routing_key, msgs[i].body});
      }
    }
  }
  if (pubs.empty()) return;
  // A device's records are made by one poll at a time, so nothing of this device can overtake
  // these while they are out of the lock.
  auto sent = transport_.amqp(pubs);
  std::lock_guard lk(mu_);
  for (std::size_t k = 0; k < now.size(); ++k) {
    if (k < sent.size() && sent[k]) continue;
    const auto& m = msgs[now[k]];
    PushLocked({std::string(m.device), std::string(m.routing_key), std::string(m.body), true});
  }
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
  if (transport_.amqp && !transport_.publish)
    RunAmqp(lk);
  else
    RunMqtt(lk);
}

void Forwarder::RunMqtt(std::unique_lock<std::mutex>& lk) {
  std::vector<buffer::Entry> batch;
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
      // A refusal: the link is going (LinkChanged follows); sent again from the refused one.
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
    lk.lock();
    std::size_t used = 0;
    if (epoch == link_epoch_ && up_ && !closed_ && !stop_) {
      // Nothing else moves sent_ forward meanwhile: callers send live only with nothing
      // waiting before their record, and these records are waiting.
      for (auto& e : batch) {
        if (e.seq <= sent_) continue;
        const std::string route = RouteFor(e.record, false);
        if (auto ok = CheckRecord(Broker::Mqtt, route, e.record.body.size()); !ok) {
          RejectLocked(e.record, ok.error());
          flight_.push_back({e.seq, mqtt::Token::Done({}), false});
          sent_ = e.seq;
          ++used;
          continue;
        }
        auto t = transport_.publish(route, e.record.body);
        if (Done(t) && !t.Error()) {
          stalled_ = true;  // the link is going; LinkChanged follows
          break;
        }
        flight_.push_back({e.seq, std::move(t), true});
        ++replaying_;
        sent_ = e.seq;
        ++used;
      }
    }
    // What the batch did not use goes back to the pace.
    tokens_ += static_cast<double>(n - std::min(n, used));
    if (used == 0 && !stalled_) await_oldest();
  }
}

void Forwarder::RunAmqp(std::unique_lock<std::mutex>& lk) {
  std::vector<buffer::Entry> batch;
  std::vector<rabbit::Publication> pubs;
  std::vector<std::string> routes;
  std::vector<std::string> refusal;  // per batch record: why it can never be published
  auto gauges = Clock::now() - 1s;
  while (!stop_) {
    if (Clock::now() - gauges >= 100ms) {
      Gauges();
      gauges = Clock::now();
    }
    if (buf_->Size() == 0) {
      WarnDrops();
      cv_.wait_for(lk, 200ms, [&] { return stop_ || buf_->Size() > 0; });
      continue;
    }
    const std::size_t n = Allowance(opts_.window);
    if (n == 0) {
      cv_.wait_for(lk, 5ms, [&] { return stop_; });
      continue;
    }
    lk.unlock();
    buf_->Peek(0, n, batch);
    routes.clear();
    pubs.clear();
    refusal.clear();
    for (auto& e : batch) {
      routes.push_back(RouteFor(e.record, true));
      auto ok = CheckRecord(Broker::Amqp, routes.back(), e.record.body.size());
      refusal.push_back(ok ? std::string() : ok.error());
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (refusal[i].empty()) pubs.push_back({"data", routes[i], batch[i].record.body});
    auto sent = pubs.empty() ? std::vector<Status>{} : transport_.amqp(pubs);
    // The leading records taken, or never to be taken (dropped, so that they block nothing).
    std::size_t done = 0, k = 0, taken = 0;
    for (; done < batch.size(); ++done) {
      if (!refusal[done].empty()) continue;
      if (k >= sent.size() || !sent[k]) break;
      ++k;
      ++taken;
    }
    if (done > 0) buf_->Pop(batch[done - 1].seq);
    lk.lock();
    for (std::size_t i = 0; i < done; ++i)
      if (!refusal[i].empty()) RejectLocked(batch[i].record, refusal[i]);
    replayed_ += taken;
    if (done < batch.size()) cv_.wait_for(lk, opts_.retry, [&] { return stop_; });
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
