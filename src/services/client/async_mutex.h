// AsyncMutex: a lock for coroutines. A coroutine waiting for it is suspended and holds no
// thread; unlock hands the lock to the longest waiter (first come, first served), which resumes
// on its own executor.
//
// A wait is an operation of the waiter's io_context (a timer that never expires, cancelled by
// the unlock that hands the lock over), so a waiter still pending when its io_context is
// destroyed is destroyed with it. The mutex itself never owns a waiter: a coroutine that holds
// the owner of the mutex while it waits forms no cycle that would outlive the io_context.
//
// Threads: lock, try_lock and unlock may be called from any thread. The mutex must outlive every
// waiter (owners keep it inside an object held by the waiters).
#pragma once

#include <utility>

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace services {

class AsyncMutex {
 public:
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes once the caller owns the lock.
  boost::asio::awaitable<void> lock() {
    if (try_lock()) co_return;
    Waiter w(co_await boost::asio::this_coro::executor, this);
    boost::system::error_code ec;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &w](auto handler) {
          // The timer is armed and cancelled only under mu_, which orders the two threads.
          std::lock_guard lk(mu_);
          if (!locked_) {
            locked_ = true;
            w.timer.expires_at(boost::asio::steady_timer::time_point::min());
          } else {
            waiters_.push_back(&w);
            w.queued = true;
          }
          w.timer.async_wait(std::move(handler));
        },
        token);
  }

  void unlock() {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the waiter: locked_ stays set.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->queued = false;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    Waiter(boost::asio::any_io_executor ex, AsyncMutex* m)
        : timer(std::move(ex), boost::asio::steady_timer::time_point::max()), mutex(m) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Leaves the queue when destroyed without being served (its io_context went away).
    ~Waiter() { mutex->forget(this); }
    boost::asio::steady_timer timer;
    AsyncMutex* mutex;
    bool queued = false;  // guarded by mutex->mu_
  };

  void forget(Waiter* w) {
    std::lock_guard lk(mu_);
    if (!w->queued) return;
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

// Releases an AsyncMutex on scope exit.
class AsyncUnlock {
 public:
  explicit AsyncUnlock(AsyncMutex& m) : m_(&m) {}
  AsyncUnlock(const AsyncUnlock&) = delete;
  AsyncUnlock& operator=(const AsyncUnlock&) = delete;
  ~AsyncUnlock() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace services
