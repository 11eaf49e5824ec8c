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
#include <unordered_map>

namespace services {

namespace asio = boost::asio;
using Clock = Scheduler::Clock;

namespace {

constexpr int kWaiting = 0;
constexpr int kRunning = 1;
constexpr int kRemoved = 2;

struct Entry {
  explicit Entry(Scheduler::Executor s) : serial(std::move(s)), timer(serial) {}
  Scheduler::Job job;
  std::chrono::nanoseconds period{};
  Scheduler::Executor serial;  // runs one handler at a time
  asio::steady_timer timer;    // touched only on `serial`
  std::atomic<int> state{kWaiting};

  // A run may start only from kWaiting: a removal that came first wins.
  bool TryBegin() {
    int s = kWaiting;
    return state.compare_exchange_strong(s, kRunning, std::memory_order_acq_rel);
  }
  // False when the job was removed while the run went on.
  bool End() {
    int s = kRunning;
    return state.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel);
  }
  // Marks the entry removed and wakes its coroutine so that it ends now, not at its next due.
  static void Retire(const std::shared_ptr<Entry>& e) {
    e->state.store(kRemoved, std::memory_order_release);
    asio::post(e->serial, [e]() { e->timer.cancel(); });
  }
};

}  // namespace

struct Scheduler::State {
  State(asio::any_io_executor executor, std::chrono::nanoseconds sec, RunObserver obs)
      : ex(std::move(executor)), second(sec), observer(std::move(obs)) {}

  asio::any_io_executor ex;
  const std::chrono::nanoseconds second;
  const RunObserver observer;

  mutable std::mutex mu;
  bool stopped = false;
  EntryID next_id = 1;
  std::unordered_map<EntryID, std::shared_ptr<Entry>> entries;

  // The whole (scheduling) second of the wall clock at or before now, plus the period, as a
  // point on the steady clock the timers use.
  Clock::time_point NextDue(std::chrono::nanoseconds period,
                            Clock::time_point steady = Clock::now()) const {
    auto sys = std::chrono::system_clock::now().time_since_epoch();
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(sys);
    auto floor = since - since % second;
    return steady + (floor - since) + period;
  }
};

namespace {

asio::awaitable<void> JobLoop(std::shared_ptr<Scheduler::State> st, std::shared_ptr<Entry> e,
                              Clock::time_point due) {
  for (;;) {
    if (e->state.load(std::memory_order_acquire) == kRemoved) co_return;
    e->timer.expires_at(due);
    boost::system::error_code ec;
    co_await e->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (e->state.load(std::memory_order_acquire) == kRemoved) co_return;
    auto now = Clock::now();
    if (now < due) continue;  // woken by a cancel that has lost its purpose
    auto next = st->NextDue(e->period, now);
    if (next <= due) next = due + e->period;
    if (!e->TryBegin()) co_return;
    if (st->observer) st->observer(now - due);
    try {
      co_await e->job();
    } catch (...) {
      // A job reports its own failures; nothing may escape into the executor.
    }
    if (!e->End()) co_return;
    // Due times that passed while the run went on are skipped.
    now = Clock::now();
    while (next <= now) next += e->period;
    due = next;
  }
}

}  // namespace

Scheduler::Scheduler(asio::any_io_executor ex, std::chrono::nanoseconds second,
                     RunObserver observer)
    : state_(std::make_shared<State>(std::move(ex), second, std::move(observer))) {}

Scheduler::~Scheduler() {
  Stop();
}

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

std::expected<Scheduler::EntryID, std::string> Scheduler::AddJob(std::string_view spec, Job job,
                                                                 std::optional<Executor> serial) {
  auto period = ParseSpec(spec);
  if (!period) return std::unexpected(period.error());
  auto& st = *state_;
  auto e = std::make_shared<Entry>(serial ? std::move(*serial) : asio::make_strand(st.ex));
  e->job = std::move(job);
  e->period = *period;
  EntryID id;
  bool run = false;
  Clock::time_point due;
  {
    std::lock_guard lk(st.mu);
    id = st.next_id++;
    due = st.NextDue(e->period);
    st.entries.emplace(id, e);
    run = !st.stopped;
    if (!run) e->state.store(kRemoved, std::memory_order_release);
  }
  if (run) asio::co_spawn(e->serial, JobLoop(state_, e, due), asio::detached);
  return id;
}

void Scheduler::Remove(EntryID id) {
  auto& st = *state_;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(st.mu);
    auto it = st.entries.find(id);
    if (it == st.entries.end()) return;
    e = std::move(it->second);
    st.entries.erase(it);
  }
  Entry::Retire(e);
}

void Scheduler::Stop() {
  auto& st = *state_;
  std::lock_guard lk(st.mu);
  if (st.stopped) return;
  st.stopped = true;
  // The entries stay registered (size() counts them); only their coroutines end.
  for (auto& [id, e] : st.entries) Entry::Retire(e);
}

std::size_t Scheduler::size() const {
  std::lock_guard lk(state_->mu);
  return state_->entries.size();
}

}  // namespace services
