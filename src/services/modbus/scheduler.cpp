#include "services/modbus/scheduler.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

namespace services {

namespace asio = boost::asio;
using Clock = Scheduler::Clock;

namespace {

struct Entry {
  Scheduler::Job job;
  std::chrono::nanoseconds period;
  std::atomic<bool> running{false};
};

}  // namespace

struct Scheduler::State {
  State(asio::any_io_executor executor, std::chrono::nanoseconds sec, RunObserver obs)
      : ex(std::move(executor)), strand(ex), timer(strand), second(sec), observer(std::move(obs)) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched only on the strand
  const std::chrono::nanoseconds second;
  const RunObserver observer;

  mutable std::mutex mu;
  bool stopped = false;
  bool loop_running = false;
  Clock::time_point armed = Clock::time_point::max();  // what the timer waits for
  EntryID next_id = 1;
  std::unordered_map<EntryID, std::shared_ptr<Entry>> entries;
  std::set<std::pair<Clock::time_point, EntryID>> queue;
  std::unordered_map<EntryID, Clock::time_point> due_of;

  // The whole (scheduling) second of the wall clock at or before now, plus the period, as a
  // point on the steady clock the timer uses.
  Clock::time_point NextDue(std::chrono::nanoseconds period) const {
    auto sys = std::chrono::system_clock::now().time_since_epoch();
    auto steady = Clock::now();
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(sys);
    auto floor = since - since % second;
    return steady + (floor - since) + period;
  }

};

namespace {
// Wakes the timer coroutine so that it re-reads the queue (or sees the stop).
void Poke(const std::shared_ptr<Scheduler::State>& st) {
  asio::post(st->strand, [st]() { st->timer.cancel(); });
}
}  // namespace

namespace {

asio::awaitable<void> RunJob(std::shared_ptr<Scheduler::State> st, std::shared_ptr<Entry> e,
                             Clock::time_point due) {
  if (st->observer) st->observer(Clock::now() - due);
  try {
    co_await e->job();
  } catch (...) {
    // A job reports its own failures; nothing may escape into the executor.
  }
  e->running.store(false, std::memory_order_release);
}

asio::awaitable<void> Loop(std::shared_ptr<Scheduler::State> st) {
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) {
        st->loop_running = false;
        co_return;
      }
      st->armed = st->queue.empty() ? Clock::time_point::max() : st->queue.begin()->first;
      st->timer.expires_at(st->armed);
    }
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Runs are launched under the lock: once Remove or Stop has returned, no run of a removed
    // job (or of any job) starts any more.
    std::lock_guard lk(st->mu);
    if (st->stopped) {
      st->loop_running = false;
      co_return;
    }
    auto now = Clock::now();
    while (!st->queue.empty() && st->queue.begin()->first <= now) {
      auto [due, id] = *st->queue.begin();
      st->queue.erase(st->queue.begin());
      auto& e = st->entries.at(id);
      auto next = st->NextDue(e->period);
      if (next <= due) next = due + e->period;
      st->queue.emplace(next, id);
      st->due_of[id] = next;
      if (e->running.exchange(true, std::memory_order_acq_rel)) continue;  // previous run going
      asio::co_spawn(st->ex, RunJob(st, e, due), asio::detached);
    }
  }
}

}  // namespace

Scheduler::Scheduler(asio::any_io_executor ex, std::chrono::nanoseconds second,
                     RunObserver observer)
    : state_(std::make_shared<State>(std::move(ex), second, std::move(observer))) {}

Scheduler::~Scheduler() { Stop(); }

std::expected<std::chrono::nanoseconds, std::string> Scheduler::ParseSpec(
    std::string_view spec) const {
  constexpr std::string_view kEvery = "@every ";
  auto bad = [&](std::string_view why) {
    return std::unexpected(std::string(why) + ": " + std::string(spec));
  };
  if (!spec.starts_with(kEvery)) return bad("unsupported schedule specification");
  auto d = spec.substr(kEvery.size());
  if (d.size() < 2 || d.back() != 's') return bad("invalid duration");
  d.remove_suffix(1);
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec == std::errc::result_out_of_range) return bad("invalid duration, out of range");
  if (ec != std::errc() || p != d.data() + d.size()) return bad("invalid duration");
  if (n < 1) n = 1;
  // The due time must stay representable on the steady clock for the life of the process.
  const auto sec = state_->second.count();
  const auto now = Clock::now().time_since_epoch().count();
  const auto max = std::numeric_limits<std::int64_t>::max();
  if (now < 0 || n > (max - now) / sec - 2) return bad("invalid duration, out of range");
  return std::chrono::nanoseconds(n * sec);
}

std::expected<Scheduler::EntryID, std::string> Scheduler::AddJob(std::string_view spec, Job job) {
  auto period = ParseSpec(spec);
  if (!period) return std::unexpected(period.error());
  auto e = std::make_shared<Entry>();
  e->job = std::move(job);
  e->period = *period;
  auto& st = *state_;
  bool poke = false;
  bool start_loop = false;
  EntryID id;
  {
    std::lock_guard lk(st.mu);
    id = st.next_id++;
    auto due = st.NextDue(e->period);
    st.entries.emplace(id, std::move(e));
    st.queue.emplace(due, id);
    st.due_of.emplace(id, due);
    if (!st.stopped) {
      if (!st.loop_running) {
        st.loop_running = true;
        start_loop = true;
      } else if (due < st.armed) {
        poke = true;
      }
    }
  }
  if (start_loop) asio::co_spawn(st.strand, Loop(state_), asio::detached);
  if (poke) Poke(state_);
  return id;
}

void Scheduler::Remove(EntryID id) {
  auto& st = *state_;
  std::lock_guard lk(st.mu);
  auto it = st.due_of.find(id);
  if (it == st.due_of.end()) return;
  st.queue.erase({it->second, id});
  st.due_of.erase(it);
  st.entries.erase(id);
}

void Scheduler::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.stopped) return;
    st.stopped = true;
    if (!st.loop_running) return;
  }
  Poke(state_);
}

std::size_t Scheduler::size() const {
  std::lock_guard lk(state_->mu);
  return state_->entries.size();
}

}  // namespace services
