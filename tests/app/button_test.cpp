// Stop button: the 40 ms debounce, the stop it causes in every mode, and the id it uses up.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "motion_support.h"

namespace {

using testsupport::PrintTo;

using motion::Accepted;
using motion::AlignToTick;
using motion::Execute;
using motion::Last;
using motion::Moving;
using motion::Reason;
using motion::StepPulses;
using motion::TickReached;
using vb::kCyclesPerUs;
using vb::Pin;

void Boot() {
  vb::Boot();
  scenario::NextFrame(50); // the boot frame
}

// Press at the start of a tick and run until the press is accepted; returns the tick of the
// first pass that read the button low, or nothing if no stop came within 100 ms.
std::optional<std::uint32_t> Press() {
  const std::uint32_t down = AlignToTick();
  const std::uint32_t before = Last();
  vb::SetButton(0);
  const bool stopped =
      vb::RunUntil([before] { return Reason() == "BUTTON_STOP" && Last() != before; }, 100);
  if (!stopped) return std::nullopt;
  return down;
}

// Let go and wait until the debounced level is released again.
void LetGo() {
  vb::SetButton(1);
  vb::RunForMs(45);
}

struct Level {
  std::uint32_t atUs; // after the start of the tick of the first low reading
  std::uint8_t level;
};

struct DebounceCase {
  const char *name;
  std::vector<Level> script;
  int stopAfterMs; // -1: no stop
};
class Debounce : public testing::TestWithParam<DebounceCase> {};

// A level counts once it has been read unchanged for 40 ms of the tick: a press that lasts
// 39 ms is nothing, one that lasts 40 stops on the first pass of the 40th ms, and every bounce
// starts the count again.
TEST_P(Debounce, StopOnlyAfter40MsOfUnchangedLowLevel) {
  const DebounceCase &c = GetParam();
  Boot();
  const std::uint32_t t = AlignToTick();
  const std::uint64_t base = vb::Cycles();
  std::optional<std::uint32_t> stoppedAt;
  auto watch = [&stoppedAt] {
    if (!stoppedAt && Reason() == "BUTTON_STOP") stoppedAt = vb::TickMs();
  };
  for (const Level &step : c.script) {
    const std::uint64_t when = base + step.atUs * kCyclesPerUs;
    vb::RunUntil(
        [&] {
          watch();
          return vb::Cycles() >= when;
        },
        200);
    vb::SetButton(step.level);
  }
  vb::RunUntil(
      [&] {
        watch();
        return TickReached(t + 150);
      },
      200);

  if (c.stopAfterMs < 0) {
    EXPECT_FALSE(stoppedAt.has_value()) << "stopped at +" << *stoppedAt - t;
    EXPECT_EQ(Last(), 0U);
    EXPECT_EQ(vb::View().motorMode, MODE_RELEASED);
    EXPECT_EQ(vb::PinLevel(Pin::Enable), 1);
    return;
  }
  ASSERT_TRUE(stoppedAt.has_value());
  EXPECT_EQ(*stoppedAt - t, static_cast<std::uint32_t>(c.stopAfterMs));
  EXPECT_EQ(Last(), 1U);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
}

INSTANTIATE_TEST_SUITE_P(
    Button, Debounce,
    testing::Values(
        DebounceCase{"Low39AndAHalfMsIsNothing", {{0, 0}, {39500, 1}}, -1},
        DebounceCase{"Low40MsStops", {{0, 0}, {40500, 1}}, 40},
        DebounceCase{"HeldDownStopsAt40", {{0, 0}}, 40},
        DebounceCase{"BounceRestartsTheCount", {{0, 0}, {5500, 1}, {6500, 0}}, 46},
        DebounceCase{"ManyBouncesCountFromTheLast",
                     {{0, 0}, {1500, 1}, {2500, 0}, {3500, 1}, {4500, 0}, {9500, 1}, {9700, 0}},
                     49},
        DebounceCase{"BounceBackUpIsNothing", {{0, 0}, {20500, 1}, {30500, 0}, {45500, 1}}, -1}),
    [](const auto &p) { return std::string(p.param.name); });

// A press with the driver released energises it into HOLD and reports "BUTTON_STOP".
TEST(ButtonPress, InReleasedEnergisesIntoHold) {
  Boot();
  ASSERT_TRUE(Press().has_value());
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
  EXPECT_EQ(vb::PinLevel(Pin::Enable), 0);
  EXPECT_EQ(vb::PinLevel(Pin::Led), 1);
  EXPECT_EQ(scenario::NextFrameContaining("BUTTON_STOP", 50),
            scenario::ExpectedStatus({.mode = "HOLD", .last = 1, .reason = "BUTTON_STOP"}));
}

// A press in HOLD rewrites the reason word and raises the id again, each time.
TEST(ButtonPress, InHoldRewritesTheReasonAndRaisesTheIdAgain) {
  Boot();
  Execute("STOP 5");
  ASSERT_EQ(Reason(), "STOPPED");
  ASSERT_TRUE(Press().has_value());
  EXPECT_EQ(Last(), 6U);
  EXPECT_EQ(scenario::NextFrameContaining("BUTTON_STOP", 50),
            scenario::ExpectedStatus({.mode = "HOLD", .last = 6, .reason = "BUTTON_STOP"}));
  LetGo();
  ASSERT_TRUE(Press().has_value());
  EXPECT_EQ(Last(), 7U);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
  EXPECT_EQ(scenario::NextFrameContaining("\"last\":7,", 50),
            scenario::ExpectedStatus({.mode = "HOLD", .last = 7, .reason = "BUTTON_STOP"}));
}

// Held for seconds: one stop and one raise. Starts meanwhile are refused and use up their ids;
// letting go changes nothing and asks for no frame.
TEST(ButtonPress, HeldForSecondsStopsOnce) {
  Boot();
  ASSERT_TRUE(Press().has_value());
  ASSERT_EQ(Last(), 1U);
  scenario::NextFrameContaining("BUTTON_STOP", 50);
  EXPECT_FALSE(vb::RunUntil([] { return vb::View().statusPending; }, 1500));
  Execute("RUN 2 1 25 10 5000");
  EXPECT_EQ(Reason(), "BUSY_OR_BUTTON");
  EXPECT_EQ(Last(), 2U);
  scenario::NextFrameContaining("BUSY_OR_BUTTON", 50);
  EXPECT_FALSE(vb::RunUntil([] { return vb::View().statusPending; }, 1500));
  EXPECT_EQ(Last(), 2U);

  vb::SetButton(1);
  EXPECT_FALSE(vb::RunUntil([] { return vb::View().statusPending; }, 200));
  EXPECT_EQ(Reason(), "BUSY_OR_BUTTON");
  EXPECT_EQ(Last(), 2U);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
}

// With no command yet, a press makes lastCommandId 1: a first "RUN 1" is stale, "RUN 2" fresh.
TEST(ButtonPress, MakesTheNextIdStale) {
  Boot();
  ASSERT_TRUE(Press().has_value());
  LetGo();
  Execute("RUN 1 1 25 10 5000");
  EXPECT_EQ(Reason(), "STALE_ID");
  EXPECT_EQ(Last(), 1U);
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 2 1 25 10 5000", 2, &at));
  EXPECT_EQ(Reason(), "STARTED");
}

// A line carrying the next id that completes in the pass that accepts the press is already
// stale: the press has raised the id by the time the serial service of that pass reads the
// line feed. To put both in one pass, the test waits at the button's tick read with the line
// complete but for its line feed, moves the tick on to the 40th ms of the press (as a debugger
// would), queues the line feed and makes the next seam access last one character time, so the
// line feed lands in RDR within this pass.
TEST(ButtonPress, LineInThePassOfThePressIsStale) {
  Boot();
  const std::uint32_t down = AlignToTick();
  vb::SetButton(0);
  vb::Send("RUN 1 1 25 10 5000");
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().rxLength == 18; }, 10));
  ASSERT_TRUE(motion::RunPasses(1)); // parked at this pass's tick read, just after the pin read
  const std::uint64_t pass = vb::ButtonReads();

  vb::SetTick(down + 40);
  vb::SendByte('\n');
  vb::SetAccessCost(7000);
  vb::RunForCycles(1);
  vb::SetAccessCost(20);
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().rxLength == 0; }, 1));
  EXPECT_EQ(vb::ButtonReads(), pass) << "the line should complete in the pass of the press";
  EXPECT_EQ(Reason(), "STALE_ID");
  EXPECT_EQ(Last(), 1U);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
}

// At the largest id a press still stops, and the id stays where it is.
TEST(ButtonPress, AtTheLargestIdLeavesItThere) {
  Boot();
  Execute("STOP 2147483647");
  ASSERT_EQ(Last(), 2147483647U);
  const std::uint32_t down = AlignToTick();
  vb::SetButton(0);
  ASSERT_TRUE(vb::RunUntil([] { return Reason() == "BUTTON_STOP"; }, 100));
  EXPECT_EQ(vb::TickMs(), down + 40);
  EXPECT_EQ(Last(), 2147483647U);
  EXPECT_EQ(
      scenario::NextFrameContaining("BUTTON_STOP", 50),
      scenario::ExpectedStatus({.mode = "HOLD", .last = 2147483647, .reason = "BUTTON_STOP"}));
}

// A press during a motion ends it in HOLD; no pulse rises after the stop.
TEST(ButtonPress, DuringMotionStopsIt) {
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 800 20000 5000", 1, &at));
  vb::RunForMs(100);
  const std::optional<std::uint32_t> down = Press();
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(vb::TickMs(), *down + 40);
  const std::uint64_t stoppedAt = vb::Cycles();
  const ControllerView v = vb::View();
  EXPECT_EQ(v.motorMode, MODE_HOLD);
  EXPECT_EQ(v.motionId, 0U);
  EXPECT_EQ(v.lastCommandId, 2U);
  EXPECT_GT(v.operationRemaining, 0U);
  vb::RunForMs(200);
  EXPECT_TRUE(StepPulses(stoppedAt).empty());
  EXPECT_EQ(vb::View().commandedPosition, v.commandedPosition);
  EXPECT_FALSE(Moving());
}

} // namespace
