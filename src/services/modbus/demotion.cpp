/*
 * Tracks, per device, whether its due poll runs, is skipped or becomes a one-read probe, from runs
 * of failures with a dead-unit cause. The caller calls Check before each due poll, then reports
 * the outcome through Polled for Due::Poll or Probed for Due::Probe.
 */
#include "services/modbus/demotion.h"

namespace services {

bool IsDeadUnitCause(const client::Error& error) noexcept {
  // A request that failed only behind an earlier pipelined one says nothing about this unit.
  if (error.behind) return false;
  if (error.kind == client::ErrorKind::Timeout) return true;
  return error.kind == client::ErrorKind::Exception &&
         (error.exception == kGatewayPathUnavailable || error.exception == kGatewayTargetFailed);
}

UnitHealth::Due UnitHealth::Check(Clock::time_point now, const DemotionSettings& s) noexcept {
  // With demotion off, or while active, every due poll runs.
  if (s.after <= 0 || state_ == State::Active) return Due::Poll;
  if (state_ == State::Demoted && now < until_) return Due::Skip;
  // A probe that never reported back (its start ended) leaves the device probing: probe again.
  state_ = State::Probing;
  return Due::Probe;
}

UnitHealth::Event UnitHealth::Polled(bool failed_by_cause, Clock::time_point now,
                                     const DemotionSettings& s) noexcept {
  if (!failed_by_cause) {
    failures_ = 0;
    return Event::None;
  }
  ++failures_;
  // With after 3, the third failure in a row demotes until now + period. failures_ is kept until a
  // probe restores the device.
  if (s.after <= 0 || failures_ < s.after) return Event::None;
  state_ = State::Demoted;
  until_ = now + s.period;
  return Event::Demoted;
}

UnitHealth::Event UnitHealth::Probed(bool failed_by_cause, Clock::time_point now,
                                     const DemotionSettings& s) noexcept {
  // A failed probe demotes the device again at once, with no new run of failures needed.
  if (failed_by_cause) {
    state_ = State::Demoted;
    until_ = now + s.period;
    return Event::ProbeFailed;
  }
  state_ = State::Active;
  failures_ = 0;
  return Event::Restored;
}

}  // namespace services
