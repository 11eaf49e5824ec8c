// The reconnection back-off of the broker clients: the first attempt at once, then waits of
// `first`, doubling up to `max`. Reset() after a success. Owned by the thread that reconnects.
#pragma once

#include <algorithm>
#include <chrono>

namespace conn {

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Backoff(Duration first, Duration max) : first_(first), max_(max), next_(first) {}

  // How long to wait before the next attempt: zero for the first one.
  Duration Next() {
    const Duration d = started_ ? next_ : Duration::zero();
    if (started_) next_ = std::min(next_ * 2, max_);
    started_ = true;
    return d;
  }
  void Reset() {
    started_ = false;
    next_ = first_;
  }

 private:
  Duration first_, max_, next_;
  bool started_ = false;
};

}  // namespace conn
