#include "services/modbus/scheduler.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

namespace services {

namespace asio = boost::asio;
using Clock = Scheduler::Clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWaiting = 0;
constexpr int kRunning = 1;
constexpr int kRemoved = 2;

struct Wheel;

struct Entry {
  Entry(Scheduler::Executor s, Wheel& w) : serial(std::move(s)), wheel(w) {}
  Scheduler::Job job;
  std::chrono::nanoseconds period{};
  Scheduler::EntryID id = 0;   // jobs due together start in the order they were added
  Scheduler::Executor serial;  // runs one handler at a time
  Wheel& wheel;                // the waits of `serial`'s jobs; lives as long as its context
  std::atomic<int> state{kWaiting};
  // The completion of the job's wait for its next due time; set, taken and called on `serial`
  // only. Empty while the job runs, and once its wait was ended early.
  std::move_only_function<void(boost::system::error_code)> waiter;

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
  // Ends the job's wait at once with `ec` (on `serial`).
  void Wake(boost::system::error_code ec) {
    auto w = std::move(waiter);
    waiter = nullptr;
    if (w) w(ec);
  }
  // Marks the entry removed and wakes its coroutine so that it ends now, not at its next due.
  static void Retire(const std::shared_ptr<Entry>& e) {
    e->state.store(kRemoved, std::memory_order_release);
    asio::post(e->serial, [e]() { e->Wake(asio::error::operation_aborted); });
  }
};

// The due times of the jobs of one serial executor, on one timer. When thousands of jobs fall
// due on the same second, one timer wake-up starts them all, one after the other in a plain
// loop: no timer of their own to take off a heap, and no pass through the executor's queue for
// each. Each job's coroutine is resumed in place and runs until its first wait; its next wait
// is filed here again. Touched only on its executor.
struct Wheel : std::enable_shared_from_this<Wheel> {
  explicit Wheel(Scheduler::Executor ex) : timer(std::move(ex)) {}

  asio::steady_timer timer;
  std::map<Clock::time_point, std::vector<std::shared_ptr<Entry>>> due;
  Clock::time_point armed = Clock::time_point::max();  // expiry of the timer's wait; max: none
  std::atomic<int> jobs{0};  // job coroutines filing their waits here (any thread)

  std::vector<std::shared_ptr<Entry>> spare;  // storage of a started batch, for the next one

  void Add(Clock::time_point t, std::shared_ptr<Entry> e) {
    auto [at, added] = due.try_emplace(t);
    if (added) at->second = std::exchange(spare, {});
    at->second.push_back(std::move(e));
    Arm();
  }

  void Arm() {
    if (due.empty() || due.begin()->first >= armed) return;
    armed = due.begin()->first;
    timer.expires_at(armed);  // a wait it replaces completes with operation_aborted
    timer.async_wait([w = shared_from_this()](boost::system::error_code ec) {
      if (!ec) w->Fire();
    });
  }

  void Fire() {
    armed = Clock::time_point::max();
    const auto now = Clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      auto batch = std::move(due.begin()->second);
      due.erase(due.begin());
      std::sort(batch.begin(), batch.end(),
                [](const auto& a, const auto& b) { return a->id < b->id; });
      for (auto& e : batch) e->Wake({});
      batch.clear();
      if (batch.capacity() > spare.capacity()) spare = std::move(batch);
    }
    Arm();
  }

  // The context is going away: the coroutines waiting here are destroyed unresumed.
  void Shutdown() {
    auto all = std::move(due);
    due.clear();
    for (auto& [t, batch] : all)
      for (auto& e : batch) e->waiter = nullptr;
  }
};

// The wheels of one execution context. Its shutdown (when the context is destroyed) destroys
// the waits still filed, which would otherwise keep their coroutines, and the coroutines their
// entries, alive in a cycle.
class WheelService : public asio::execution_context::service {
 public:
  using key_type = WheelService;
  static inline asio::execution_context::id id;

  explicit WheelService(asio::execution_context& ctx) : service(ctx) {}

  // The wheel of `ex`, counting one more job on it (its coroutine's end counts it off).
  // `fresh`: `ex` is a new strand no other job uses, no need to look.
  Wheel& For(const Scheduler::Executor& ex, bool fresh) {
    std::lock_guard lk(mu_);
    // Jobs of one executor are mostly added one after another: look from the newest.
    if (!fresh)
      for (auto w = wheels_.rbegin(); w != wheels_.rend(); ++w)
        if ((*w)->timer.get_executor() == ex) {
          ++(*w)->jobs;
          return **w;
        }
    // Wheels whose jobs have all ended are let go now and then (a strand per job would
    // otherwise leave one behind for each), their waits filed still keep them until they end.
    if (wheels_.size() >= 2 * kept_) {
      std::erase_if(wheels_, [](const auto& w) { return w->jobs.load() == 0; });
      kept_ = std::max<std::size_t>(wheels_.size(), 8);
    }
    auto& w = *wheels_.emplace_back(std::make_shared<Wheel>(ex));
    ++w.jobs;
    return w;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Wheel>> wheels;
    {
      std::lock_guard lk(mu_);
      wheels = wheels_;
    }
    for (auto& w : wheels) w->Shutdown();
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Wheel>> wheels_;
  std::size_t kept_ = 8;
};

// Waits on `e`'s wheel until `due`, or until woken early (operation_aborted).
template <class Token>
auto WaitDue(const std::shared_ptr<Entry>& e, Clock::time_point due, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&e, due](auto handler) {
        e->waiter = std::move(handler);
        e->wheel.Add(due, e);
      },
      token);
}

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

  // The wall clock's epoch as a point on the steady clock the timers use. Every due time is
  // computed in this one frame, so that all jobs due on the same second get the very same due
  // time, and one wake-up of their executor's wheel starts them all, none of them behind the
  // work the others' runs set off. Reading the two clocks one after the other is off by however
  // long the thread was interrupted in between (a preemption costs milliseconds), so the frame is
  // moved only when the wall clock has truly moved away from it (set, or slewed) by more than
  // `slack`, and then measured with a read of each clock that nothing interrupted.
  static constexpr Clock::rep kUnset = std::numeric_limits<Clock::rep>::min();
  mutable std::atomic<Clock::rep> epoch{kUnset};
  const std::chrono::nanoseconds slack = std::max<std::chrono::nanoseconds>(second / 1000, 1us);

  static Clock::rep Offset(Clock::time_point steady, std::chrono::system_clock::time_point sys) {
    return (steady.time_since_epoch() -
            std::chrono::duration_cast<Clock::duration>(sys.time_since_epoch()))
        .count();
  }
  static Clock::rep MeasureEpoch() {
    Clock::rep best = 0;
    auto best_gap = Clock::duration::max();
    for (int i = 0; i < 4; ++i) {
      auto a = Clock::now();
      auto sys = std::chrono::system_clock::now();
      auto b = Clock::now();
      if (b - a < best_gap) {
        best_gap = b - a;
        best = Offset(a + (b - a) / 2, sys);
      }
      if (best_gap < 5us) break;
    }
    return best;
  }
  bool Near(Clock::rep a, Clock::rep b) const {
    return a - b <= slack.count() && b - a <= slack.count();
  }
  Clock::rep Epoch(Clock::time_point steady) const {
    auto e = epoch.load(std::memory_order_relaxed);
    const bool set = e != kUnset;
    if (set && Near(Offset(steady, std::chrono::system_clock::now()), e)) return e;
    const auto measured = MeasureEpoch();
    if (!set || !Near(measured, e)) {
      e = measured;
      epoch.store(e, std::memory_order_relaxed);
    }
    return e;
  }

  // The whole (scheduling) second of the wall clock at or before `steady`, plus the period, as a
  // point on the steady clock.
  Clock::time_point NextDue(std::chrono::nanoseconds period,
                            Clock::time_point steady = Clock::now()) const {
    const Clock::duration e(Epoch(steady));
    const auto since = steady.time_since_epoch() - e;  // wall-clock time since its epoch
    auto floor = since - since % second;
    if (since % second < Clock::duration::zero()) floor -= second;
    return Clock::time_point(e + floor + period);
  }
};

namespace {

asio::awaitable<void> JobLoop(std::shared_ptr<Scheduler::State> st, std::shared_ptr<Entry> e,
                              Clock::time_point due) {
  struct CountOff {
    Wheel& w;
    ~CountOff() { --w.jobs; }
  } count_off{e->wheel};
  for (;;) {
    if (e->state.load(std::memory_order_acquire) == kRemoved) co_return;
    boost::system::error_code ec;
    co_await WaitDue(e, due, asio::redirect_error(asio::use_awaitable, ec));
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
  const bool fresh = !serial;
  Executor ex = serial ? std::move(*serial) : asio::make_strand(st.ex);
  auto& ctx = asio::query(ex, asio::execution::context);
  // A context destroys its services newest first: the timers' service must be older than the
  // wheels' that hold timers.
  if (!asio::has_service<WheelService>(ctx)) asio::steady_timer older(ex);
  auto& wheel = asio::use_service<WheelService>(ctx).For(ex, fresh);
  auto e = std::make_shared<Entry>(std::move(ex), wheel);
  e->job = std::move(job);
  e->period = *period;
  EntryID id;
  bool run = false;
  Clock::time_point due;
  {
    std::lock_guard lk(st.mu);
    id = st.next_id++;
    e->id = id;
    due = st.NextDue(e->period);
    st.entries.emplace(id, e);
    run = !st.stopped;
    if (!run) e->state.store(kRemoved, std::memory_order_release);
  }
  if (run)
    asio::co_spawn(e->serial, JobLoop(state_, e, due), asio::detached);
  else
    --e->wheel.jobs;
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
