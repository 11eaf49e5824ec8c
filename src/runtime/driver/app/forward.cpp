#include "runtime/driver/app/forward.h"

#include <algorithm>
#include <cmath>

namespace driver::app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMqttMaxPayload = 268435455;

// A record MQTT can never carry is the caller's error, not the buffer's.
Status Publishable(std::string_view topic, std::string_view payload) {
  thread_local std::string scratch;
  scratch.clear();
  if (auto t = mqtt::AppendPublish(scratch, topic, {}); !t) return t;
  if (payload.size() + topic.size() + 2 > kMqttMaxPayload)
    return std::unexpected(std::string("payload too large"));
  return {};
}

bool Done(const mqtt::Token& t) {
  return t.WaitFor(0ms);
}

// The route of a buffered record on the transport in use (a disk buffer written by a run that
// published over the other transport is sent on this one).
std::string RouteFor(const buffer::Record& r, bool amqp) {
  if (r.amqp == amqp) return r.route;
  return (amqp ? "data." : "data/") + r.device;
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
  sender_ = std::thread([this] { Run(); });
}

Forwarder::~Forwarder() {
  Close();
}

std::uint64_t Forwarder::Replayed() const {
  std::lock_guard lk(mu_);
  return replayed_;
}

void Forwarder::PushLocked(buffer::Record r) {
  buf_->Push(std::move(r));
  cv_.notify_all();
}

// Drops acknowledged live records from the front; a failed one (a loss not reported through
// LinkChanged, or Close) goes to the buffer.
void Forwarder::ReapLiveLocked() {
  while (!live_.empty() && Done(live_.front().token)) {
    if (!live_.front().token.Error()) PushLocked(std::move(live_.front().record));
    live_.pop_front();
  }
}

void Forwarder::Mqtt(std::span<const Sink::MqttMessage> msgs, std::span<Status> results) {
  std::lock_guard lk(mu_);
  if (closed_) {
    for (auto& r : results) r = std::unexpected(std::string("store-and-forward buffer closed"));
    return;
  }
  ReapLiveLocked();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (auto ok = Publishable(m.topic, m.payload); !ok) {
      results[i] = ok;
      continue;
    }
    results[i] = {};
    buffer::Record r{std::string(m.device), std::string(m.topic), std::string(m.payload), false};
    if (!up_ || buf_->Holds(m.device)) {
      PushLocked(std::move(r));
      continue;
    }
    auto token = transport_.publish(m.topic, m.payload);
    if (Done(token)) {
      if (!token.Error()) PushLocked(std::move(r));  // refused at once: the link is going
      continue;
    }
    live_.push_back({std::move(r), std::move(token)});
  }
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
    // Before the connection fails their tokens: these go to the buffer in the order they were
    // sent, ahead of anything the device makes from now on.
    for (auto& l : live_)
      if (!Done(l.token) || !l.token.Error()) PushLocked(std::move(l.record));
    live_.clear();
    ++link_epoch_;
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
  struct Flight {
    std::uint64_t seq;
    mqtt::Token token;
  };
  std::deque<Flight> flight;
  std::vector<buffer::Entry> batch;
  std::uint64_t after = 0;  // highest sequence sent on this link
  std::uint64_t epoch = link_epoch_;
  auto gauges = Clock::now();
  // Waits a little, without the lock, for the oldest acknowledgement (or just a little).
  auto await_oldest = [&] {
    lk.unlock();
    if (!flight.empty())
      flight.front().token.WaitFor(5ms);
    else
      std::this_thread::sleep_for(5ms);
    lk.lock();
  };
  for (;;) {
    if (Clock::now() - gauges >= 100ms) {
      Gauges();
      gauges = Clock::now();
    }
    if (stop_ && flight.empty()) return;
    if (!up_ || epoch != link_epoch_) {
      // Whatever was in flight stays in the buffer and is sent again from its front.
      flight.clear();
      after = 0;
      epoch = link_epoch_;
      if (stop_) return;
      cv_.wait_for(lk, 200ms);
      continue;
    }
    std::optional<std::uint64_t> through;
    while (!flight.empty() && Done(flight.front().token)) {
      if (!flight.front().token.Error()) {
        flight.clear();
        after = 0;
        break;
      }
      through = flight.front().seq;
      flight.pop_front();
      ++replayed_;
    }
    if (through) {
      lk.unlock();
      buf_->Pop(*through);
      lk.lock();
    }
    if (stop_) {
      if (flight.empty()) return;
      lk.unlock();
      const bool acked = flight.front().token.WaitFor(opts_.close_wait);
      lk.lock();
      if (!acked) return;
      continue;
    }
    if (flight.empty() && buf_->Size() == 0) {
      WarnDrops();
      cv_.wait_for(lk, 200ms, [&] { return stop_ || buf_->Size() > 0; });
      continue;
    }
    const std::size_t n = Allowance(opts_.window - std::min(opts_.window, flight.size()));
    if (n == 0) {
      // Window full or pace reached: wait for the oldest acknowledgement or the next tokens.
      await_oldest();
      continue;
    }
    lk.unlock();
    buf_->Peek(after, n, batch);
    bool refused = false;
    for (auto& e : batch) {
      auto t = transport_.publish(RouteFor(e.record, false), e.record.body);
      if (Done(t) && !t.Error()) {
        refused = true;  // the link is going; LinkChanged follows
        break;
      }
      flight.push_back({e.seq, std::move(t)});
      after = e.seq;
    }
    lk.lock();
    // What the batch did not use goes back to the pace.
    const std::size_t used = batch.empty()
                                 ? 0
                                 : static_cast<std::size_t>(std::count_if(
                                       batch.begin(), batch.end(),
                                       [&](const buffer::Entry& e) { return e.seq <= after; }));
    tokens_ += static_cast<double>(n - std::min(n, used));
    if (refused) {
      cv_.wait_for(lk, 100ms);
    } else if (used == 0) {
      // Everything held is in flight already: wait for an acknowledgement or a new record.
      await_oldest();
    }
  }
}

void Forwarder::RunAmqp(std::unique_lock<std::mutex>& lk) {
  std::vector<buffer::Entry> batch;
  std::vector<rabbit::Publication> pubs;
  std::vector<std::string> routes;
  auto gauges = Clock::now();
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
    for (auto& e : batch) routes.push_back(RouteFor(e.record, true));
    for (std::size_t i = 0; i < batch.size(); ++i)
      pubs.push_back({"data", routes[i], batch[i].record.body});
    auto sent = pubs.empty() ? std::vector<Status>{} : transport_.amqp(pubs);
    std::size_t ok = 0;
    while (ok < batch.size() && ok < sent.size() && sent[ok]) ++ok;
    if (ok > 0) buf_->Pop(batch[ok - 1].seq);
    lk.lock();
    replayed_ += ok;
    if (ok < batch.size()) cv_.wait_for(lk, opts_.retry, [&] { return stop_; });
  }
}

void Forwarder::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  const auto deadline = Clock::now() + opts_.close_wait;
  ReapLiveLocked();
  while (!live_.empty() && Clock::now() < deadline) {
    auto t = live_.front().token;
    lk.unlock();
    t.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    lk.lock();
    ReapLiveLocked();
  }
  for (auto& l : live_) PushLocked(std::move(l.record));
  live_.clear();
  stop_ = true;
  cv_.notify_all();
  lk.unlock();
  if (sender_.joinable()) sender_.join();
  lk.lock();
  WarnDrops();
  Gauges();
  lk.unlock();
  buf_->Close();
}

}  // namespace driver::app
