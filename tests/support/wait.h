// Waiting on a condition in tests: poll it until it holds or a deadline passes (never a fixed
// sleep standing in for the condition).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// True once pred() holds; false when `deadline` passes first. Polls every millisecond.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
