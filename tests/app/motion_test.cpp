// Motion control: the acceptance rules of a start, the watchdogs, the travel bound, and what a
// stop or a release does to a pulse that is high.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "motion_support.h"

namespace {

using testsupport::PrintTo;

using motion::Accepted;
using motion::AlignToTick;
using motion::Execute;
using motion::kPulseWidth;
using motion::Last;
using motion::Moving;
using motion::Reason;
using motion::RunUntilTick;
using motion::StepPulses;
using vb::kCyclesPerMs;
using vb::Pin;

void Boot(std::uint32_t accessCostCycles = 20) {
  vb::Boot({.accessCostCycles = accessCostCycles});
  scenario::NextFrame(50); // the boot frame
}

// ---- Situations a start can meet ---------------------------------------------------------

void Idle() {}

// Driver held, lastCommandId 5.
void IdFiveConsumed() {
  Execute("STOP 5");
  ASSERT_EQ(Last(), 5U);
}

void StartMotion(const std::string &line, std::uint32_t id) {
  Accepted at{};
  ASSERT_TRUE(motion::Start(line, id, &at));
  vb::RunForMs(50); // well into the motion: one pulse out, the next one waiting
}
void MotionOneRunning() {
  StartMotion("RUN 1 1 25 20000 5000", 1);
}
void MotionFiveRunning() {
  StartMotion("RUN 5 1 25 20000 5000", 5);
}

// The button held down long enough to count as a press; raises lastCommandId by one.
void ButtonHeld() {
  const std::uint32_t before = Last();
  vb::SetButton(0);
  ASSERT_TRUE(vb::RunUntil([] { return Reason() == "BUTTON_STOP"; }, 100));
  ASSERT_EQ(Last(), before + 1);
}

// Travel bound 3 (LIMIT 1), moved to the bound in direction `direction` by motion 2.
void AtBound(int direction) {
  Execute("LIMIT 1 3");
  ASSERT_EQ(Reason(), "CONFIGURED");
  const std::string line = "RUN 2 " + std::to_string(direction) + " 50 3 5000";
  ASSERT_TRUE(motion::RunToPulseLimit(line, 2));
  ASSERT_EQ(vb::View().commandedPosition, 3 * direction);
}
void AtPlusBound() {
  AtBound(1);
}
void AtMinusBound() {
  AtBound(-1);
}
void AtPlusBoundButtonHeld() {
  AtPlusBound();
  ButtonHeld();
}
// Travel bound 3 (LIMIT 1), position 2 after motion 2.
void OneShortOfPlusBound() {
  Execute("LIMIT 1 3");
  ASSERT_TRUE(motion::RunToPulseLimit("RUN 2 1 50 2 5000", 2));
}

struct StartCase {
  const char *name;
  void (*setup)();
  const char *line;
  const char *reason;
  std::uint32_t last;   // lastCommandId afterwards
  std::uint32_t motion; // motionId afterwards: the new motion, the one left running, or 0
};
class StartRules : public testing::TestWithParam<StartCase> {};

// Each rule of a start in its order: stale, then busy (moving, button held), then the travel
// bound. A refused start leaves a running motion exactly as it was; a refusal other than stale
// consumes the id, so the same line again is stale.
TEST_P(StartRules, OutcomeIdAndRunningMotion) {
  const StartCase &c = GetParam();
  Boot();
  ASSERT_NO_FATAL_FAILURE(c.setup());
  const ControllerView before = vb::View();
  const std::uint8_t dirBefore = vb::PinLevel(Pin::Dir);

  Execute(c.line);
  const ControllerView after = vb::View();
  EXPECT_STREQ(after.stopReason, c.reason);
  EXPECT_EQ(after.lastCommandId, c.last);
  EXPECT_EQ(after.motionId, c.motion);

  const bool accepted = std::string(c.reason) == "STARTED";
  if (accepted) {
    EXPECT_TRUE(motion::IsMoving(after));
    EXPECT_EQ(vb::PinLevel(Pin::Enable), 0);
    EXPECT_EQ(vb::PinLevel(Pin::Led), 1);
    EXPECT_EQ(vb::PinLevel(Pin::Dir), after.motionDirection > 0 ? 1 : 0);
    return;
  }
  if (motion::IsMoving(before)) {
    // Not disturbed: same motion, same budgets and lease, same direction; pulses go on.
    EXPECT_EQ(after.motorMode, before.motorMode);
    EXPECT_EQ(after.targetRateHz, before.targetRateHz);
    EXPECT_EQ(after.motionDirection, before.motionDirection);
    EXPECT_EQ(after.operationStartedMs, before.operationStartedMs);
    EXPECT_EQ(after.operationDurationMs, before.operationDurationMs);
    EXPECT_EQ(after.lastKeepMs, before.lastKeepMs);
    EXPECT_EQ(vb::PinLevel(Pin::Dir), dirBefore);
    const std::uint64_t refusedAt = vb::Cycles();
    vb::RunForMs(100);
    EXPECT_TRUE(Moving());
    EXPECT_GE(StepPulses(refusedAt).size(), 2U);
  } else {
    EXPECT_EQ(after.motorMode, before.motorMode);
    EXPECT_EQ(after.commandedPosition, before.commandedPosition);
    EXPECT_EQ(vb::PinLevel(Pin::Enable), before.motorMode == MODE_RELEASED ? 1 : 0);
  }
  if (std::string(c.reason) != "STALE_ID") {
    Execute(c.line);
    EXPECT_EQ(Reason(), "STALE_ID");
    EXPECT_EQ(Last(), c.last);
    EXPECT_EQ(vb::View().motionId, c.motion);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Motion, StartRules,
    testing::Values(
        StartCase{"FreshIdAfterBoot", Idle, "RUN 1 1 25 10 5000", "STARTED", 1, 1},
        StartCase{"LoadFreshIdBackwards", Idle, "LOAD 7 -1 50 10 5000", "STARTED", 7, 7},
        StartCase{"IdEqualToLastIsStale", IdFiveConsumed, "RUN 5 1 25 10 5000", "STALE_ID", 5, 0},
        StartCase{"IdBelowLastIsStale", IdFiveConsumed, "RUN 4 1 25 10 5000", "STALE_ID", 5, 0},
        StartCase{"StaleComesBeforeBusy", MotionFiveRunning, "RUN 5 -1 800 10 5000", "STALE_ID", 5,
                  5},
        StartCase{"StaleLoadWhileMoving", MotionFiveRunning, "LOAD 2 -1 50 10 5000", "STALE_ID", 5,
                  5},
        StartCase{"BusyWhileMoving", MotionOneRunning, "RUN 2 -1 800 10 5000", "BUSY_OR_BUTTON", 2,
                  1},
        StartCase{"LoadBusyWhileMoving", MotionOneRunning, "LOAD 9 1 50 10 5000", "BUSY_OR_BUTTON",
                  9, 1},
        StartCase{"BusyWhileButtonHeld", ButtonHeld, "RUN 2 1 25 10 5000", "BUSY_OR_BUTTON", 2, 0},
        StartCase{"StaleComesBeforeButton", ButtonHeld, "RUN 1 1 25 10 5000", "STALE_ID", 1, 0},
        StartCase{"ButtonComesBeforeTravel", AtPlusBoundButtonHeld, "RUN 4 1 25 10 5000",
                  "BUSY_OR_BUTTON", 4, 0},
        StartCase{"TowardsPlusBound", AtPlusBound, "RUN 3 1 25 10 5000", "TRAVEL_LIMIT", 3, 0},
        StartCase{"AwayFromPlusBound", AtPlusBound, "RUN 3 -1 25 10 5000", "STARTED", 3, 3},
        StartCase{"TowardsMinusBound", AtMinusBound, "LOAD 3 -1 25 10 5000", "TRAVEL_LIMIT", 3, 0},
        StartCase{"AwayFromMinusBound", AtMinusBound, "RUN 3 1 25 10 5000", "STARTED", 3, 3},
        StartCase{"StaleComesBeforeTravel", AtPlusBound, "RUN 2 1 25 10 5000", "STALE_ID", 2, 0},
        StartCase{"OneShortOfTheBound", OneShortOfPlusBound, "RUN 3 1 25 10 5000", "STARTED", 3,
                  3}),
    [](const auto &p) { return std::string(p.param.name); });

// A stop while a pulse is high, followed by a start: the start is refused as busy (and uses up
// its id) for as long as the pulse stays high. The cycle counter is held just after the rising
// edge, as a debugger could, so the two lines arrive while the pulse is still up.
TEST(StartWhilePulseHigh, RefusedUntilThePulseHasEnded) {
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 25 20000 5000", 1, &at));
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().stepPulseHigh; }, 50));
  const std::uint64_t rise = StepPulses(at.cycle).back().rise;

  scenario::SendLine("STOP 2");
  scenario::SendLine("RUN 3 1 25 10 5000");
  ASSERT_TRUE(motion::HoldPulseUntil([] { return Last() == 3; }, 20));
  const ControllerView v = vb::View();
  EXPECT_STREQ(v.stopReason, "BUSY_OR_BUTTON");
  EXPECT_EQ(v.motorMode, MODE_HOLD);
  EXPECT_EQ(v.motionId, 0U);
  EXPECT_TRUE(v.stepPulseHigh);
  EXPECT_EQ(vb::PinLevel(Pin::Step), 1);

  // Let the counter run: the pulse ends at its width and nothing follows it.
  vb::RunForMs(100);
  const auto pulses = StepPulses(at.cycle);
  ASSERT_EQ(pulses.size(), 1U);
  EXPECT_EQ(pulses[0].rise, rise);
  EXPECT_NE(pulses[0].fall, 0U);
  EXPECT_FALSE(vb::View().stepPulseHigh);

  Execute("RUN 3 1 25 10 5000");
  EXPECT_EQ(Reason(), "STALE_ID");
  EXPECT_EQ(Last(), 3U);
  ASSERT_TRUE(motion::Start("RUN 4 1 25 10 5000", 4, &at));
  EXPECT_EQ(Reason(), "STARTED");
}

// ---- Watchdogs -----------------------------------------------------------------------------

struct WatchdogCase {
  const char *name;
  std::uint32_t budgetMs;
  const char *reason;
  std::uint32_t stopMs; // after acceptance
};
class Watchdogs : public testing::TestWithParam<WatchdogCase> {};

// Without a renewal the lease ends a motion at the first pass 750 ms after acceptance; a time
// budget ends it at the first pass that many ms after acceptance. When both are due the lease
// gives the reason. The driver stays energised and the frame reports the stop.
TEST_P(Watchdogs, StopAtTheirTickAndNotOneBefore) {
  const WatchdogCase &c = GetParam();
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 800 20000 " + std::to_string(c.budgetMs), 1, &at));
  EXPECT_EQ(vb::View().operationStartedMs, at.tick);
  EXPECT_EQ(vb::View().lastKeepMs, at.tick);

  ASSERT_TRUE(RunUntilTick(at.tick + c.stopMs));
  EXPECT_TRUE(Moving()) << "still running through tick +" << c.stopMs - 1;
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 2));
  EXPECT_EQ(vb::TickMs() - at.tick, c.stopMs);

  const ControllerView v = vb::View();
  EXPECT_STREQ(v.stopReason, c.reason);
  EXPECT_EQ(v.motorMode, MODE_HOLD);
  EXPECT_EQ(v.motionId, 0U);
  EXPECT_EQ(v.targetRateHz, 0U);
  EXPECT_EQ(v.currentRateHz, 0U);
  EXPECT_GT(v.operationRemaining, 0U);
  EXPECT_EQ(vb::PinLevel(Pin::Enable), 0);
  EXPECT_EQ(vb::PinLevel(Pin::Led), 1);
  vb::RunForMs(5); // a pulse high at the stop ends at its width
  EXPECT_EQ(scenario::NextFrameContaining(c.reason, 50),
            scenario::ExpectedStatus({.mode = "HOLD",
                                      .position = vb::View().commandedPosition,
                                      .remaining = vb::View().operationRemaining,
                                      .last = 1,
                                      .reason = c.reason}));
}

INSTANTIATE_TEST_SUITE_P(Motion, Watchdogs,
                         testing::Values(WatchdogCase{"TimeBudget100", 100, "TIME_LIMIT", 100},
                                         WatchdogCase{"TimeBudget749", 749, "TIME_LIMIT", 749},
                                         WatchdogCase{"BothDueAt750", 750, "LEASE_EXPIRED", 750},
                                         WatchdogCase{"Lease", 5000, "LEASE_EXPIRED", 750},
                                         WatchdogCase{"LeaseWithLongestBudget", 30000,
                                                      "LEASE_EXPIRED", 750}),
                         [](const auto &p) { return std::string(p.param.name); });

// A pass that finds both the lease and the time budget long overdue (the tick moved on by a
// debugger) stops once, for the lease.
TEST(WatchdogsInOnePass, LeaseWinsOverAnOverdueTimeBudget) {
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 25 20000 745", 1, &at));
  ASSERT_TRUE(RunUntilTick(at.tick + 740));
  ASSERT_TRUE(Moving());
  vb::SetTick(at.tick + 760);
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 1));
  EXPECT_EQ(Reason(), "LEASE_EXPIRED");
}

// ---- Travel bound ----------------------------------------------------------------------------

class TravelStop : public testing::TestWithParam<int> {};

// One step short of the bound a motion makes one pulse onto the bound, then stops with
// "TRAVEL_LIMIT" when the next pulse falls due, without emitting it.
TEST_P(TravelStop, OnePulseOntoTheBoundThenStopAtTheNextDueTime) {
  const int dir = GetParam();
  const std::string d = std::to_string(dir);
  Boot();
  Execute("LIMIT 1 5");
  ASSERT_TRUE(motion::RunToPulseLimit("RUN 2 " + d + " 50 4 5000", 2));
  ASSERT_EQ(vb::View().commandedPosition, 4 * dir);

  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 3 " + d + " 25 10 5000", 3, &at));
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 200));
  const std::uint64_t stoppedAt = vb::Cycles();
  const ControllerView v = vb::View();
  EXPECT_STREQ(v.stopReason, "TRAVEL_LIMIT");
  EXPECT_EQ(v.commandedPosition, 5 * dir);
  EXPECT_EQ(v.operationRemaining, 9U);

  const auto pulses = StepPulses(at.cycle);
  ASSERT_EQ(pulses.size(), 1U);
  ASSERT_NE(pulses[0].fall, 0U);
  const std::uint64_t due = pulses[0].fall + 80000000 / 25; // interval at 25 Hz from the fall
  EXPECT_GE(stoppedAt, due);
  EXPECT_LT(stoppedAt, due + 2000);

  vb::RunForMs(200);
  EXPECT_EQ(StepPulses(at.cycle).size(), 1U);
  EXPECT_EQ(vb::View().commandedPosition, 5 * dir);
}

INSTANTIATE_TEST_SUITE_P(Motion, TravelStop, testing::Values(1, -1),
                         [](const auto &p) { return std::string(p.param > 0 ? "Plus" : "Minus"); });

// ---- A pulse high at a stop ------------------------------------------------------------------

// Each arrangement takes motion 1, running at 25 Hz, up to shortly before its stop and moves the
// cycle counter (as a debugger would) so that the waiting pulse rises 300 cycles before the stop
// is due: a tick boundary for the watchdogs and the button, the line feed for "STOP".
struct PulseStopCase {
  const char *name;
  const char *budgetMs;
  void (*arrange)(const Accepted &at);
  const char *reason;
};
// The tick boundary at which tick `tick` begins, from a fresh boundary.
std::uint64_t TickStart(std::uint32_t tick) {
  const std::uint32_t now = AlignToTick();
  return vb::Cycles() + std::uint64_t{tick - now} * kCyclesPerMs;
}

void RiseBeforeTick(std::uint32_t tick) {
  const std::uint64_t boundary = TickStart(tick);
  ASSERT_TRUE(vb::RunUntil([] { return !vb::View().stepPulseHigh; }, 2));
  motion::PlaceNextRiseAt(boundary - 300);
}

void RiseBeforeLease(const Accepted &at) {
  ASSERT_TRUE(RunUntilTick(at.tick + 740));
  RiseBeforeTick(at.tick + motion::kLeaseMs);
}
void RiseBeforeTimeBudget(const Accepted &at) {
  ASSERT_TRUE(RunUntilTick(at.tick + 290));
  RiseBeforeTick(at.tick + 300);
}
void RiseBeforeButtonStop(const Accepted &at) {
  ASSERT_TRUE(RunUntilTick(at.tick + 100));
  const std::uint32_t down = AlignToTick();
  vb::SetButton(0);
  ASSERT_TRUE(RunUntilTick(down + 30));
  RiseBeforeTick(down + 40);
}
void RiseBeforeStopLine(const Accepted &at) {
  ASSERT_TRUE(RunUntilTick(at.tick + 100));
  const std::uint64_t lineFeed = motion::SendUpToLineFeed("STOP 2");
  ASSERT_TRUE(vb::RunUntil([] { return !vb::View().stepPulseHigh; }, 2));
  motion::PlaceNextRiseAt(lineFeed - 300);
}

class PulseAtStop : public testing::TestWithParam<PulseStopCase> {};

// A pulse that is high when the motion stops keeps its full width; nothing follows it.
TEST_P(PulseAtStop, KeepsItsFullWidthAndNothingFollows) {
  const PulseStopCase &c = GetParam();
  Boot(5); // short passes, so that the placed pulse is surely high when the stop comes
  Accepted at{};
  ASSERT_TRUE(motion::Start(std::string("RUN 1 1 25 20000 ") + c.budgetMs, 1, &at));
  ASSERT_NO_FATAL_FAILURE(c.arrange(at));
  const std::uint64_t placedAt = vb::Cycles();
  const std::int32_t positionBefore = vb::View().commandedPosition;

  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 50));
  const std::uint64_t stoppedAt = vb::Cycles();
  EXPECT_EQ(Reason(), c.reason);
  ASSERT_EQ(StepPulses(placedAt).size(), 1U) << "the placed pulse should rise before the stop";
  ASSERT_EQ(vb::PinLevel(Pin::Step), 1) << "the placed pulse should still be high at the stop";

  vb::RunForMs(200);
  const auto pulses = StepPulses(placedAt);
  ASSERT_EQ(pulses.size(), 1U);
  ASSERT_NE(pulses[0].fall, 0U);
  EXPECT_GT(pulses[0].fall, stoppedAt);
  EXPECT_GE(pulses[0].fall - pulses[0].rise, kPulseWidth);
  EXPECT_LT(pulses[0].fall - pulses[0].rise, kPulseWidth + 400);
  EXPECT_EQ(vb::View().commandedPosition, positionBefore + 1);
  EXPECT_FALSE(vb::View().stepPulseHigh);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
}

INSTANTIATE_TEST_SUITE_P(
    Motion, PulseAtStop,
    testing::Values(PulseStopCase{"Lease", "5000", RiseBeforeLease, "LEASE_EXPIRED"},
                    PulseStopCase{"TimeBudget", "300", RiseBeforeTimeBudget, "TIME_LIMIT"},
                    PulseStopCase{"Button", "5000", RiseBeforeButtonStop, "BUTTON_STOP"},
                    PulseStopCase{"StopLine", "5000", RiseBeforeStopLine, "STOPPED"}),
    [](const auto &p) { return std::string(p.param.name); });

// "RELEASE" while a pulse is high drives STEP_PIN low at once, in the same call that
// de-energises the driver; the pulse still counts, and nothing of it is left to end later or
// to hold up the next start.
TEST(ReleaseDuringPulse, CutsThePulseAtOnce) {
  Boot(5);
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 25 20000 5000", 1, &at));
  ASSERT_TRUE(RunUntilTick(at.tick + 100));
  const std::uint64_t lineFeed = motion::SendUpToLineFeed("RELEASE 2");
  ASSERT_TRUE(vb::RunUntil([] { return !vb::View().stepPulseHigh; }, 2));
  const std::uint64_t placedAt = vb::Cycles();
  const std::int32_t positionBefore = vb::View().commandedPosition;
  motion::PlaceNextRiseAt(lineFeed - 300);

  ASSERT_TRUE(vb::RunUntil([] { return vb::View().motorMode == MODE_RELEASED; }, 10));
  const auto pulses = StepPulses(placedAt);
  ASSERT_EQ(pulses.size(), 1U) << "the placed pulse should rise before the release";
  ASSERT_LT(pulses[0].rise, lineFeed);
  ASSERT_NE(pulses[0].fall, 0U);
  EXPECT_LT(pulses[0].fall - pulses[0].rise, kPulseWidth);
  EXPECT_EQ(vb::PinLevel(Pin::Step), 0);
  EXPECT_EQ(vb::PinLevel(Pin::Enable), 1);
  EXPECT_EQ(vb::PinLevel(Pin::Led), 0);
  const ControllerView v = vb::View();
  EXPECT_FALSE(v.stepPulseHigh);
  EXPECT_EQ(v.commandedPosition, positionBefore + 1);
  EXPECT_STREQ(v.stopReason, "RELEASED");
  EXPECT_EQ(v.lastCommandId, 2U);
  EXPECT_EQ(v.motionId, 0U);

  const std::size_t edgesAfterRelease = vb::Edges().size();
  vb::RunForMs(100);
  EXPECT_EQ(vb::Edges().size(), edgesAfterRelease);

  // No pulse is left over, so a start is accepted straight away.
  ASSERT_TRUE(motion::Start("RUN 3 1 25 10 5000", 3, &at));
  EXPECT_EQ(Reason(), "STARTED");
}

} // namespace
