// The bookkeeping of auto-demotion: which failures count, when a device is demoted, skipped,
// probed, demoted again or restored.
#include "services/modbus/demotion.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using services::DemotionSettings;
using services::UnitHealth;
using services::client::ErrorKind;
using Due = UnitHealth::Due;
using Event = UnitHealth::Event;

// Only a time-out or one of the two gateway exceptions counts toward demoting a unit; other
// exceptions, connection errors and malformed replies do not, since they do not show the unit
// itself is silent.
TEST(DeadUnitCause, TimeOutsAndGatewayExceptionsOnly) {
  struct Case {
    ErrorKind kind;
    std::uint8_t exception;
    bool cause;
  };
  const std::vector<Case> cases = {
      {ErrorKind::Timeout, 0, true},
      {ErrorKind::Exception, services::kGatewayPathUnavailable, true},
      {ErrorKind::Exception, services::kGatewayTargetFailed, true},
      {ErrorKind::Exception, services::kIllegalDataAddress, false},
      {ErrorKind::Exception, services::kServerDeviceFailure, false},
      {ErrorKind::Exception, services::kServerDeviceBusy, false},
      {ErrorKind::Refused, 0, false},
      {ErrorKind::Reset, 0, false},
      {ErrorKind::Eof, 0, false},
      {ErrorKind::Mismatch, 0, false},
      {ErrorKind::Malformed, 0, false},
      {ErrorKind::Closed, 0, false},
      {ErrorKind::Invalid, 0, false},
  };
  // Each error is built from its kind, an empty text and the exception code, with code 0 for every
  // kind other than Exception.
  for (const auto& c : cases)
    EXPECT_EQ(services::IsDeadUnitCause({c.kind, "", c.exception}), c.cause)
        << static_cast<int>(c.kind) << "/" << static_cast<int>(c.exception);
}

// A script of polls: at each step the device is asked what to do at `at`, and the poll's outcome
// (failed by a cause or not) is handed back; the expected verdict and event of every step.
struct Step {
  // Offset of the step from the script's start time; each step also records whether the poll
  // failed with a counted cause, and the expected Due and Event.
  std::chrono::seconds at;
  bool fails;
  Due due;
  Event event;
};

// Each step first asks Check what is due; only Poll passes the outcome to Polled and only Probe to
// Probed, so on a Skip the step's failure flag is ignored and the event stays None.
void RunScript(const DemotionSettings& s, const std::vector<Step>& steps) {
  UnitHealth h;
  // Steps are measured from a fixed point 1000 s past the clock's zero, so every run sees the same
  // times.
  const auto t0 = UnitHealth::Clock::time_point{} + 1000s;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const auto now = t0 + st.at;
    const Due due = h.Check(now, s);
    ASSERT_EQ(due, st.due);
    Event ev = Event::None;
    if (due == Due::Poll) ev = h.Polled(st.fails, now, s);
    if (due == Due::Probe) ev = h.Probed(st.fails, now, s);
    EXPECT_EQ(ev, st.event);
  }
}

// With after 3, the failures at 0, 1 and 2 s demote at 2 s. The 30 s period counts from 2 s, so 31
// s is still skipped and the probe falls due at 32 s; the failed probe demotes again until 62 s,
// where an answer restores the unit. After that, the answer at 65 s resets the count, so 66 s is
// the first failure of a new run.
TEST(UnitHealth, DemotedAfterARunOfFailuresProbedOncePerPeriodRestoredByAnAnswer) {
  RunScript({.after = 3, .period = 30s},
            {
                {0s, true, Due::Poll, Event::None},
                {1s, true, Due::Poll, Event::None},
                {2s, true, Due::Poll, Event::Demoted},
                {3s, true, Due::Skip, Event::None},
                {31s, true, Due::Skip, Event::None},  // the period runs from the demotion
                {32s, true, Due::Probe, Event::ProbeFailed},
                {33s, false, Due::Skip, Event::None},  // demoted again at once, for a period
                {62s, false, Due::Probe, Event::Restored},
                {63s, true, Due::Poll, Event::None},  // a fresh run begins
                {64s, true, Due::Poll, Event::None},
                {65s, false, Due::Poll, Event::None},
                {66s, true, Due::Poll, Event::None},
            });
}

// After 2: fail (1), answer (0), fail (1), fail (2), so the unit is demoted only at 3 s, not at 2
// s.
TEST(UnitHealth, AnAnswerBreaksTheRun) {
  RunScript({.after = 2, .period = 10s}, {
                                             {0s, true, Due::Poll, Event::None},
                                             {1s, false, Due::Poll, Event::None},
                                             {2s, true, Due::Poll, Event::None},
                                             {3s, true, Due::Poll, Event::Demoted},
                                         });
}

// Ten failures in a row with after 0 never demote: zero disables demotion.
TEST(UnitHealth, OffWhenAfterIsZero) {
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i)
    steps.push_back({std::chrono::seconds(i), true, Due::Poll, Event::None});
  RunScript({.after = 0, .period = 10s}, steps);
}

// Demoted at 0 s; at 4 s the 5 s period has not elapsed, and at exactly 5 s the probe is due, so
// the period's end is inclusive.
TEST(UnitHealth, AfterOneDemotesAtTheFirstFailure) {
  RunScript({.after = 1, .period = 5s}, {
                                            {0s, true, Due::Poll, Event::Demoted},
                                            {4s, false, Due::Skip, Event::None},
                                            {5s, false, Due::Probe, Event::Restored},
                                        });
}

// A due probe stays due until Probed reports its outcome, so a probe whose read was never made is
// offered again on the next Check.
TEST(UnitHealth, AProbeThatNeverReportedIsMadeAgain) {
  UnitHealth h;
  const DemotionSettings s{.after = 1, .period = 5s};
  const auto t0 = UnitHealth::Clock::time_point{} + 100s;
  ASSERT_EQ(h.Check(t0, s), Due::Poll);
  ASSERT_EQ(h.Polled(true, t0, s), Event::Demoted);
  // Probed is deliberately not called here.
  ASSERT_EQ(h.Check(t0 + 6s, s), Due::Probe);  // its start ended before the read was made
  EXPECT_EQ(h.Check(t0 + 7s, s), Due::Probe);
  // Check alone does not change the demoted state.
  EXPECT_TRUE(h.demoted());
}

}  // namespace
