// Auto-demotion of units that do not answer: the bookkeeping of one device, as pure functions of
// the outcomes of its polls and of the time (no I/O, no clock of its own, no logging).
//
// Why. Many units sit behind one Modbus TCP gateway (an RS-485 bus behind one address), and the
// host's requests are serialised on its one connection. A unit that is unplugged or has lost
// power costs a full time-out on every request to it (the gateway stays silent, or answers
// exception 0x0B after its own serial time-out), and every one of those time-outs is time that
// its neighbours on the connection wait. So a unit whose polls fail that way several times in a
// row is left out of the scan for a while ("demoted"), then tried again with a single read.
//
// The causes that count (DeadUnitCause): a read that timed out, or was answered with exception
// 0x0A (gateway path unavailable) or 0x0B (gateway target failed to respond). Anything else (a
// reply, another exception, a refused connection) shows that the unit, or at least the host,
// answered, and breaks the run of failures. A request that failed only because one sent ahead of
// it on the same connection did (client::Error::behind, pipelined hosts) counts for nothing.
//
// States of one device:
//   Active     polled as usual. Each poll that failed by a cause counts; `after` of them in a row
//              (after >= 1) demote the device for `period`. A poll that did not fail by a cause
//              sets the count back to 0.
//   Demoted    Due() says Skip until the period has run out: the poll is not made at all.
//   Probing    the first due poll after the period: Due() says Probe. The poll makes its first
//              read only; Probed() takes its outcome: a failure by a cause demotes the device again
//              at once for another period, anything else restores it (Active, count 0) and the
//              poll goes on with the rest of its reads.
// With `after` 0 demotion is off: Due() always says Poll.
//
// Threads: none of its own. The modbus driver keeps one per device in the device's host, and
// touches it on the host's executor only. A new start (start or reload) begins with fresh ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "services/client/frame.h"

namespace services {

struct DemotionSettings {
  int after = 3;  // polls in a row failed by a cause; 0 = demotion off
  std::chrono::milliseconds period = std::chrono::seconds(30);
};

// Whether a failed read is one of the causes of demotion (see above), by its error's kind and
// exception code.
bool IsDeadUnitCause(const client::Error& error) noexcept;

class UnitHealth {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due { Poll, Probe, Skip };
  enum class Event { None, Demoted, ProbeFailed, Restored };

  // What to do with a poll due at `now`.
  Due Check(Clock::time_point now, const DemotionSettings& s) noexcept;
  // The outcome of a poll (Due::Poll): whether it failed by a cause. Demoted when it completes a
  // run of `after`.
  Event Polled(bool failed_by_cause, Clock::time_point now, const DemotionSettings& s) noexcept;
  // The outcome of a probe's read (Due::Probe).
  Event Probed(bool failed_by_cause, Clock::time_point now, const DemotionSettings& s) noexcept;

  bool demoted() const noexcept { return state_ != State::Active; }
  int failures() const noexcept { return failures_; }

 private:
  enum class State { Active, Demoted, Probing };
  State state_ = State::Active;
  int failures_ = 0;
  Clock::time_point until_{};
};

}  // namespace services
