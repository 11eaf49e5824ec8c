#include "services/modbus/scheduler.h"

#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

// What the jobs of a scheduler share with it: the length of a second, the observer and the
// frame of the due times. Kept apart from the scheduler's table, which holds the jobs.
struct Timing {
  Timing(std::chrono::nanoseconds sec, Scheduler::RunObserver obs)
      : second(sec), observer(std::move(obs)) {}
  const std::chrono::nanoseconds second;
  const Scheduler::RunObserver observer;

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

struct Wheel;

}  // namespace

struct Scheduler::Entry {
  Entry(Executor s, Wheel& w, std::shared_ptr<const Timing> t)
      : serial(std::move(s)), wheel(w), timing(std::move(t)) {}
  EntryID id = 0;  // jobs due together start in the order they were added
  std::chrono::nanoseconds period{};
  Executor serial;  // runs one handler at a time
  Wheel& wheel;     // files the entry's due times; lives as long as it counts the entry
  std::shared_ptr<const Timing> timing;
  std::atomic<int> state{kWaiting};
  // Called, taken and dropped on `serial` only. Dropped when the job is removed, so that what
  // it holds goes at once, not at the job's next due time.
  Task task;
  Scheduler::Skipped skipped;  // likewise

  // A run may start only from kWaiting: a removal that came first wins.
  bool TryBegin() {
    int s = kWaiting;
    return state.compare_exchange_strong(s, kRunning, std::memory_order_acq_rel);
  }
  // A removal while the run went on stays.
  void End() {
    int s = kRunning;
    state.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel);
  }
  // Marks the entry removed; its task goes on its executor (a run being started there may be
  // inside it).
  static void Retire(const std::shared_ptr<Entry>& e) {
    e->state.store(kRemoved, std::memory_order_release);
    asio::post(e->serial, [e]() {
      e->task = nullptr;
      e->skipped = nullptr;
    });
  }
};

void Scheduler::Done::operator()() {
  if (auto e = std::exchange(e_, {}).lock()) e->End();
}

namespace {

using EntryPtr = std::shared_ptr<Scheduler::Entry>;

// The due times of the jobs of one serial executor, on one timer. When thousands of jobs fall
// due on the same second, one timer wake-up starts them all, one after the other in a plain
// loop: no timer of their own, no coroutine to resume, no pass through the executor's queue for
// each. Each started or skipped job is filed again for its next due time; a removed one is
// dropped. Touched only on its executor, except `jobs`.
struct Wheel : std::enable_shared_from_this<Wheel> {
  explicit Wheel(const Scheduler::Executor& ex) : timer(ex) {}

  asio::steady_timer timer;
  std::map<Clock::time_point, std::vector<EntryPtr>> due;
  Clock::time_point armed = Clock::time_point::max();  // expiry of the timer's wait; max: none
  std::vector<EntryPtr> spare;  // storage of a started batch, for the next one
  std::atomic<int> jobs{0};     // entries counted on this wheel and not dropped yet (any thread)

  void Add(Clock::time_point t, EntryPtr e) {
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
    while (!due.empty() && due.begin()->first <= Clock::now()) {
      const auto at = due.begin()->first;
      auto batch = std::move(due.begin()->second);
      due.erase(due.begin());
      std::sort(batch.begin(), batch.end(),
                [](const EntryPtr& a, const EntryPtr& b) { return a->id < b->id; });
      for (auto& e : batch) Start(at, std::move(e));
      batch.clear();
      if (batch.capacity() > spare.capacity()) spare = std::move(batch);
    }
    Arm();
  }

  void Start(Clock::time_point at, EntryPtr e) {
    if (e->state.load(std::memory_order_acquire) == kRemoved) {
      --jobs;
      return;
    }
    const auto& timing = *e->timing;
    const auto now = Clock::now();
    auto next = timing.NextDue(e->period, now);
    if (next <= at) next = at + e->period;
    // A job whose previous run is still going skips this due time.
    if (e->TryBegin()) {
      if (timing.observer) timing.observer(now - at);
      try {
        if (e->task)
          e->task(Scheduler::Done(e));
        else
          e->End();
      } catch (...) {
        // A task reports its own failures; nothing may escape into the executor.
      }
    } else if (e->skipped) {
      e->skipped();
    }
    Add(next, std::move(e));
  }

  // The context is going away: the jobs filed here go with it.
  void Shutdown() {
    auto all = std::move(due);
    due.clear();
    for (auto& [t, batch] : all)
      for (auto& e : batch) {
        e->task = nullptr;
        e->skipped = nullptr;
        --jobs;
      }
  }
};

// The wheels of one execution context. Its shutdown (when the context is destroyed) drops the
// jobs still filed, and with them what their tasks hold.
class WheelService : public asio::execution_context::service {
 public:
  using key_type = WheelService;
  static inline asio::execution_context::id id;

  explicit WheelService(asio::execution_context& ctx) : service(ctx) {}

  // The wheel of `ex`, counting one more job on it (its drop counts it off). `fresh`: `ex` is a
  // new strand no other job uses, no need to look.
  Wheel& For(const Scheduler::Executor& ex, bool fresh) {
    std::lock_guard lk(mu_);
    // Jobs of one executor are mostly added one after another: look from the newest.
    if (!fresh)
      for (auto w = wheels_.rbegin(); w != wheels_.rend(); ++w)
        if ((*w)->timer.get_executor() == ex) {
          ++(*w)->jobs;
          return **w;
        }
    // Wheels whose jobs have all been dropped are let go now and then (a strand per job would
    // otherwise leave one behind for each).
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

}  // namespace

struct Scheduler::State {
  State(asio::any_io_executor executor, std::chrono::nanoseconds sec, RunObserver obs)
      : ex(std::move(executor)), timing(std::make_shared<Timing>(sec, std::move(obs))) {}

  asio::any_io_executor ex;
  const std::shared_ptr<Timing> timing;

  mutable std::mutex mu;
  bool stopped = false;
  EntryID next_id = 1;
  std::unordered_map<EntryID, std::shared_ptr<Entry>> entries;
};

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
  const auto sec = state_->timing->second.count();
  const auto now = Clock::now().time_since_epoch().count();
  const auto max = std::numeric_limits<std::int64_t>::max();
  if (now < 0 || n > (max - now) / sec - 2) return bad("invalid duration, out of range");
  return std::chrono::nanoseconds(n * sec);
}

std::expected<Scheduler::EntryID, std::string> Scheduler::Add(std::string_view spec, Task task,
                                                              Executor ex, bool fresh,
                                                              Skipped skipped) {
  auto period = ParseSpec(spec);
  if (!period) return std::unexpected(period.error());
  auto& st = *state_;
  auto& ctx = asio::query(ex, asio::execution::context);
  // A context destroys its services newest first: the timers' service must be older than the
  // wheels' that hold timers.
  if (!asio::has_service<WheelService>(ctx)) asio::steady_timer older(ex);
  auto& wheel = asio::use_service<WheelService>(ctx).For(ex, fresh);
  auto e = std::make_shared<Entry>(std::move(ex), wheel, st.timing);
  e->task = std::move(task);
  e->skipped = std::move(skipped);
  e->period = *period;
  EntryID id;
  bool run = false;
  Clock::time_point due;
  {
    std::lock_guard lk(st.mu);
    id = st.next_id++;
    e->id = id;
    due = st.timing->NextDue(e->period);
    st.entries.emplace(id, e);
    run = !st.stopped;
    if (!run) e->state.store(kRemoved, std::memory_order_release);
  }
  if (run) {
    asio::post(e->serial, [e, due]() mutable {
      auto& own_wheel = e->wheel;
      own_wheel.Add(due, std::move(e));
    });
  } else {
    e->task = nullptr;
    e->skipped = nullptr;
    --e->wheel.jobs;
  }
  return id;
}

std::expected<Scheduler::EntryID, std::string> Scheduler::AddTask(std::string_view spec, Task task,
                                                                  std::optional<Executor> serial,
                                                                  Skipped skipped) {
  if (serial) return Add(spec, std::move(task), std::move(*serial), false, std::move(skipped));
  return Add(spec, std::move(task), asio::make_strand(state_->ex), true, std::move(skipped));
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
  // The entries stay registered (size() counts them); none of them runs again.
  for (auto& [id, e] : st.entries) Entry::Retire(e);
}

std::size_t Scheduler::size() const {
  std::lock_guard lk(state_->mu);
  return state_->entries.size();
}

}  // namespace services
