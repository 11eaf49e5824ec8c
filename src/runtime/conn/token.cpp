/*
 * Keeps one completion per Token in a shared State under one mutex: Complete sets the done flag
 * and result once under the lock and then wakes every waiter, while Wait, WaitFor, Finished and
 * Error read that same flag and result under the lock, so every copy of a Token sees one outcome.
 */
#include "runtime/conn/token.h"

#include <condition_variable>
#include <mutex>

namespace conn {

struct Token::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  driver::Status result;
};

Token::Token() : st_(std::make_shared<State>()) {}

Token Token::Done(driver::Status result) {
  Token t;
  t.Complete(std::move(result));
  return t;
}

driver::Status Token::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  return st_->result;
}

bool Token::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}

bool Token::Finished() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

driver::Status Token::Error() const {
  std::lock_guard lk(st_->mu);
  return st_->result;
}

void Token::Complete(driver::Status result) const {
  {
    std::lock_guard lk(st_->mu);
    // A later Complete returns here, keeping the first result and notifying no one again.
    if (st_->done) return;
    st_->done = true;
    st_->result = std::move(result);
  }
  st_->cv.notify_all();
}

}  // namespace conn
