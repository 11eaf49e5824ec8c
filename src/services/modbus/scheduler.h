// Periodic job scheduler of the Modbus driver: "@every <N>s" jobs on Asio timers.
//
// A job is registered with a specification "@every <N>s" (N a decimal integer, optionally
// signed) and its body. It first runs one period after registration, then every
// period; due times fall on whole seconds of the wall clock (a due time is the whole second at or
// before the moment the previous due time was handled, plus the period). A period below one
// second counts as one second. A period the scheduler cannot represent fails registration.
//
// A job's body is a task: a plain call that starts the run's work and hands over a `Done` to
// call when it ends. Runs of different jobs overlap freely; two runs of one job never do: a due
// time that passes while the previous run is still going is skipped silently. No thread is created
// per job.
//
// The jobs of one serial executor (a strand, or an io_context run by one thread; the driver
// gives a device's job the executor of the device's connection, so a poll's requests need no
// hop) wait on one timer. Due times are computed in one fixed frame of the wall clock (moved
// when the wall clock is set, or has drifted from it by more than a thousandth of a second), so
// jobs due on the same second share the very same due time; when it comes, one wake-up starts
// them all in a plain loop, in the order they were added (add the jobs that touch the same
// things one after another, and their runs find them in the cache). A task's start costs its
// call and nothing else: the start of the last of thousands of tasks due together is late by
// the sum of those calls.
//
// Lifecycle: construct with the executor; jobs may be added and removed from any thread
// (Remove by the entry id AddTask returned: once it returns no further run of the job
// starts; a run in progress finishes; the job's body is dropped soon after, on its executor).
// Stop halts the scheduler for good without waiting for runs in progress: once it returns no run
// starts; jobs added afterwards never run. The destructor stops. The executor's io_context must
// keep running while runs are in progress and outlive them; what the jobs need of the scheduler
// is shared with them, so destroying the Scheduler object while its io_context still runs is
// safe. Jobs still registered when their executor's context is destroyed are destroyed with it.
//
// "Second": the length of a scheduling second is a constructor parameter (1 s in production;
// tests shrink it so that "@every 10s" takes a fraction of a real second).
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace services {

class Scheduler {
 public:
  using EntryID = std::int64_t;
  using Clock = std::chrono::steady_clock;
  // Runs one handler at a time: a strand, or the executor of an io_context run by one thread.
  using Executor = boost::asio::any_io_executor;
  struct Entry;

  // The end of one run of a task. Calling it (once, from any thread) ends the run; destroying
  // it uncalled does too, so a run whose work is dropped never blocks its job. It does not keep
  // the job: once the job is removed and its last run ended, it does nothing.
  class Done {
   public:
    Done() = default;
    explicit Done(std::weak_ptr<Entry> e) : e_(std::move(e)) {}
    Done(Done&&) = default;
    Done& operator=(Done&& o) noexcept {
      if (this != &o) {
        (*this)();
        e_ = std::move(o.e_);
      }
      return *this;
    }
    ~Done() { (*this)(); }
    void operator()();

   private:
    std::weak_ptr<Entry> e_;
  };

  // The body of one run as a plain call: it starts the run's work and returns; the run lasts
  // until `Done` is called. Called on the job's executor, at the due time, in the middle of
  // starting every job due then: it must not block, and should do no more than start the work.
  // Exceptions it lets escape are swallowed.
  using Task = std::move_only_function<void(Done)>;
  // Called at the start of every run with how late it starts against its due time (diagnostics
  // and benchmarks). Called on an I/O thread; must be cheap and thread-safe.
  using RunObserver = std::function<void(std::chrono::nanoseconds late)>;
  // Called on the job's executor for each due time the job skips because its previous run is
  // still going (metrics). Must not block; dropped with the job's body.
  using Skipped = std::move_only_function<void()>;

  explicit Scheduler(boost::asio::any_io_executor ex,
                     std::chrono::nanoseconds second = std::chrono::seconds(1),
                     RunObserver observer = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The period of "@every <N>s": N scheduling seconds, at least one. Errors for any other form
  // and for periods beyond the timer's range.
  std::expected<std::chrono::nanoseconds, std::string> ParseSpec(std::string_view spec) const;

  // Registers a job; the first run is due one period from now. Its runs execute on `serial`
  // (by default a new strand of the scheduler's executor).
  std::expected<EntryID, std::string> AddTask(std::string_view spec, Task task,
                                              std::optional<Executor> serial = std::nullopt,
                                              Skipped skipped = {});
  // Removes a job; unknown ids are ignored. A run in progress finishes.
  void Remove(EntryID id);
  // No run starts any more; runs in progress are not waited for. Idempotent.
  void Stop();

  // Registered (not removed) entries.
  std::size_t size() const;

  struct State;

 private:
  // `fresh`: `ex` is a strand made for this job alone.
  std::expected<EntryID, std::string> Add(std::string_view spec, Task task, Executor ex, bool fresh,
                                          Skipped skipped = {});

  std::shared_ptr<State> state_;
};

}  // namespace services
