// Periodic job scheduler of the Modbus driver: "@every <N>s" jobs on Asio timers.
//
// A job is registered with a specification "@every <N>s" (N a decimal integer, optionally
// signed) and a coroutine factory. It first runs one period after registration, then every
// period; due times fall on whole seconds of the wall clock (a due time is the whole second at or
// before the moment the previous due time was handled, plus the period). A period below one
// second counts as one second. A period the scheduler cannot represent fails registration.
//
// Each run is a coroutine of its own on the scheduler's executor (an io_context run by a few
// threads), so runs of different jobs overlap freely. A run that falls due while the previous
// run of the same job is still going is skipped silently: two runs of one job never overlap.
// No thread is created per job: one timer coroutine on a strand wakes at the earliest due time
// and launches every job that is due.
//
// Lifecycle: construct with the executor; jobs may be added and removed from any thread
// (Remove by the entry id AddJob returned: once it returns no further run of the job starts; a
// run in progress finishes). Stop halts the scheduler for good without waiting for runs in
// progress: once it returns no run starts; jobs added afterwards never run. The
// destructor stops. The executor's io_context must keep running while runs are in progress and
// outlive them; the scheduler's own state is shared with its timer coroutine, so destroying the
// Scheduler object while its io_context still runs is safe.
//
// "Second": the length of a scheduling second is a constructor parameter (1 s in production;
// tests shrink it so that "@every 10s" takes a fraction of a real second).
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace services {

class Scheduler {
 public:
  using EntryID = std::int64_t;
  using Clock = std::chrono::steady_clock;
  // The body of one run. Called on an I/O thread; exceptions it lets escape are swallowed.
  using Job = std::function<boost::asio::awaitable<void>()>;
  // Called at the start of every run with how late it starts against its due time (diagnostics
  // and benchmarks). Called on an I/O thread; must be cheap and thread-safe.
  using RunObserver = std::function<void(std::chrono::nanoseconds late)>;

  explicit Scheduler(boost::asio::any_io_executor ex,
                     std::chrono::nanoseconds second = std::chrono::seconds(1),
                     RunObserver observer = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The period of "@every <N>s": N scheduling seconds, at least one. Errors for any other form
  // and for periods beyond the timer's range.
  std::expected<std::chrono::nanoseconds, std::string> ParseSpec(std::string_view spec) const;

  // Registers a job; the first run is due one period from now.
  std::expected<EntryID, std::string> AddJob(std::string_view spec, Job job);
  // Removes a job; unknown ids are ignored. A run in progress finishes.
  void Remove(EntryID id);
  // No run starts any more; runs in progress are not waited for. Idempotent.
  void Stop();

  // Registered (not removed) entries.
  std::size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace services
