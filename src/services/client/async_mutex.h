// AsyncMutex: a lock for coroutines. A coroutine waiting for it is suspended and holds no
// thread; unlock hands the lock to the longest waiter (first come, first served), which resumes
// on its own executor.
//
// The waits are operations of one timer of the io_context the mutex is given (a timer that
// never expires; unlock cancels its oldest wait, which hands the lock over). A waiter still
// pending when that io_context is destroyed is therefore destroyed with it: the mutex itself
// never owns a waiter, so a coroutine that holds the owner of the mutex while it waits forms no
// cycle that would outlive the io_context. Waiters may run on any executor; after the
// io_context has gone, the mutex is of no further use.
//
// Threads: lock, try_lock and unlock may be called from any thread. The mutex must outlive every
// waiter (owners keep it inside an object held by the waiters).
#pragma once

#include <utility>

#include <cstddef>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace services {

class AsyncMutex {
 public:
  // `ex`: its io_context holds the waits.
  explicit AsyncMutex(const boost::asio::any_io_executor& ex)
      : wake_(ex, boost::asio::steady_timer::time_point::max()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // The wait of lock() as an asynchronous operation: `token` completes once the caller owns the
  // lock. The hand-over cancels the wait, so the completion's error code (operation_aborted) is
  // not a failure; use redirect_error. Awaiting it directly spares lock()'s coroutine frame.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          // The timer is waited on and cancelled only under mu_, which orders the threads.
          std::lock_guard lk(mu_);
          if (!locked_) {  // free: released since try_lock, or never tried
            locked_ = true;
            auto ex = boost::asio::get_associated_executor(handler, wake_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{});
            });
            return;
          }
          ++waiters_;
          wake_.async_wait(std::move(handler));
        },
        token);
  }

  // Completes once the caller owns the lock.
  boost::asio::awaitable<void> lock() {
    if (try_lock()) co_return;
    boost::system::error_code ec;
    co_await async_lock(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  void unlock() {
    std::lock_guard lk(mu_);
    if (waiters_ == 0) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter: locked_ stays set.
    --waiters_;
    wake_.cancel_one();
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::size_t waiters_ = 0;
  boost::asio::steady_timer wake_;  // touched under mu_ only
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
