// AsyncMutex: a lock for coroutines. A coroutine waiting for it is suspended and holds no
// thread; unlock hands the lock to the longest waiter (first come, first served) and resumes it
// on its own executor.
//
// Threads: lock, try_lock and unlock may be called from any thread. The mutex must outlive every
// waiter (owners keep it inside an object held by the waiters).
#pragma once

#include <utility>

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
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

  // Completes (void()) once the caller owns the lock.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            Resume(std::move(handler));
            return;
          }
          waiters_.emplace_back(
              [h = std::move(handler)]() mutable { Resume(std::move(h)); });
        },
        token);
  }

  boost::asio::awaitable<void> lock() {
    if (!try_lock()) co_await async_lock(boost::asio::use_awaitable);
  }

  void unlock() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next();  // ownership passes straight to the waiter
  }

 private:
  template <class Handler>
  static void Resume(Handler&& h) {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, std::forward<Handler>(h));
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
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
