// Time limits of device connections (request time-out, idle time-out): how a configured value
// becomes a duration that deadline arithmetic can use without overflowing.
//
// Pure, constexpr. A limit that is not positive means none; so does one of 100 years or more
// (an operator's "forever"): a deadline that far ahead is never reached in practice, and adding
// it to a steady_clock reading could overflow the clock's representation.
#pragma once

#include <chrono>
#include <cstdint>

namespace services {

inline constexpr std::chrono::milliseconds kNoLimitBeyond =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(100));
// 0 for a limit that is not positive or not below kNoLimitBeyond, else `d`.
constexpr std::chrono::milliseconds NormaliseLimit(std::chrono::milliseconds d) noexcept {
  return d.count() <= 0 || d >= kNoLimitBeyond ? std::chrono::milliseconds(0) : d;
}
// A limit configured in whole seconds (any int64, INT64_MIN/MAX included), normalised.
constexpr std::chrono::milliseconds LimitFromSeconds(std::int64_t seconds) noexcept {
  constexpr auto max_s = std::chrono::duration_cast<std::chrono::seconds>(kNoLimitBeyond).count();
  if (seconds <= 0 || seconds >= max_s) return std::chrono::milliseconds(0);
  return std::chrono::seconds(seconds);
}

}  // namespace services
