// Start-up: the state the super-loop starts from, the output levels on the way, and a button
// held through reset.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "motion_support.h"

namespace {

using testsupport::PrintTo;

using motion::AlignToTick;
using motion::Execute;
using motion::Last;
using motion::Reason;
using motion::TickReached;
using vb::Pin;

// Runs until the first pass of the super-loop has begun: the boot read of the button and the
// first pass's read have both been made, and nothing of that pass has run past its button read.
bool RunToFirstPass() {
  return vb::RunUntil([] { return vb::ButtonReads() >= 2; }, 100);
}

struct BootCase {
  const char *name;
  std::uint8_t buttonLevel;
};
class BootState : public testing::TestWithParam<BootCase> {};

// The first pass finds the released driver and reason "BOOT" whatever the button does, and
// the first frame goes out unasked and says so; a held button is no press.
TEST_P(BootState, FirstPassFindsTheReleasedDriverAndReasonBoot) {
  const std::uint8_t button = GetParam().buttonLevel;
  vb::Boot({.buttonLevel = button});
  ASSERT_TRUE(RunToFirstPass());

  const ControllerView v = vb::View();
  EXPECT_EQ(v.motorMode, MODE_RELEASED);
  EXPECT_STREQ(v.stopReason, "BOOT");
  EXPECT_TRUE(v.statusPending);
  EXPECT_FALSE(v.helloPending);
  EXPECT_EQ(v.commandedPosition, 0);
  EXPECT_EQ(v.displayOrigin, 0);
  EXPECT_EQ(v.travelLimit, 2000);
  EXPECT_EQ(v.motionDirection, 1);
  EXPECT_EQ(v.lastCommandId, 0U);
  EXPECT_EQ(v.motionId, 0U);
  EXPECT_EQ(v.targetRateHz, 0U);
  EXPECT_EQ(v.currentRateHz, 0U);
  EXPECT_EQ(v.operationRemaining, 0U);
  EXPECT_FALSE(v.stepPulseHigh);
  EXPECT_EQ(v.lastButtonReading, button);
  EXPECT_EQ(v.stableButtonState, button);

  EXPECT_EQ(vb::PinLevel(Pin::Dir), 1);
  EXPECT_EQ(vb::PinLevel(Pin::Enable), 1);
  EXPECT_EQ(vb::PinLevel(Pin::Led), 0);
  EXPECT_EQ(vb::PinLevel(Pin::Step), 0);

  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedStatus({}));
  // Half a second on, nothing has happened: the periodic frames still show the boot state and
  // no hello frame has been sent.
  vb::RunForMs(500);
  const std::vector<std::string> frames = scenario::Frames();
  EXPECT_GE(frames.size(), 5U);
  for (const std::string &frame : frames)
    EXPECT_EQ(frame, scenario::ExpectedStatus({}));
  EXPECT_EQ(Last(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Button, BootState,
                         testing::Values(BootCase{"Released", 1}, BootCase{"HeldThroughReset", 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// From reset to the first pass the four outputs change exactly twice: DIR_PIN rises, then
// ENABLE_PIN rises as the driver is released. Before that ENABLE_PIN is low, and no output goes
// high, not even for an instant, while the pins are set up.
TEST(BootOutputs, OnlyDirThenEnableRiseBeforeTheFirstPass) {
  vb::Boot();
  ASSERT_TRUE(RunToFirstPass());

  std::array<std::uint8_t, 4> level{}; // outputs leave reset low
  std::vector<std::pair<Pin, std::uint8_t>> changes;
  for (const vb::Edge &edge : vb::Edges()) {
    if (edge.pin == Pin::Button) continue;
    const auto index = static_cast<std::size_t>(edge.pin);
    if (edge.level == level[index]) continue;
    level[index] = edge.level;
    changes.emplace_back(edge.pin, edge.level);
  }
  const std::vector<std::pair<Pin, std::uint8_t>> expected{{Pin::Dir, 1}, {Pin::Enable, 1}};
  EXPECT_EQ(changes, expected);

  // Idle afterwards: the outputs do not move.
  const std::size_t edgesAtFirstPass = vb::Edges().size();
  vb::RunForMs(200);
  EXPECT_EQ(vb::Edges().size(), edgesAtFirstPass);
}

// The cycle counter starts from 0 during start-up, just before DIR_PIN rises, and then only
// counts: the first pulse of a motion is scheduled 800000 counts after the cycles that have
// passed since then, for a start soon after boot as for one seconds later.
TEST(BootCycleCounter, CountsFromZeroAtStartUpAndIsNotWrittenAgain) {
  vb::Boot();
  ASSERT_TRUE(RunToFirstPass());
  std::uint64_t dirRise = 0;
  for (const vb::Edge &edge : vb::Edges()) {
    if (edge.pin == Pin::Dir && edge.level == 1) dirRise = edge.cycle;
  }
  ASSERT_NE(dirRise, 0U);

  for (const std::uint32_t id : {1U, 2U}) {
    motion::Accepted at{};
    ASSERT_TRUE(motion::Start("RUN " + std::to_string(id) + " 1 25 1 5000", id, &at));
    const std::uint32_t counterAtStart = vb::View().nextStepCycle - 800000U;
    EXPECT_GE(counterAtStart, at.cycle - dirRise) << "motion " << id;
    EXPECT_LT(counterAtStart, at.cycle - dirRise + 1000) << "motion " << id;
    vb::RunForMs(3000);
  }
}

// A button held through reset is not a press. While it stays down every start is refused and
// still consumes its id; letting go asks for nothing; 40 ms after letting go starts are
// accepted again, and the next press stops as usual.
TEST(BootWithButtonHeld, BlocksStartsUntilUpFor40MsAndReleaseIsSilent) {
  vb::Boot({.buttonLevel = 0});
  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedStatus({}));
  vb::RunForMs(300);
  EXPECT_EQ(Last(), 0U);
  EXPECT_EQ(Reason(), "BOOT");

  Execute("RUN 1 1 800 400 5000");
  EXPECT_EQ(Reason(), "BUSY_OR_BUTTON");
  EXPECT_EQ(Last(), 1U);
  EXPECT_EQ(vb::View().motorMode, MODE_RELEASED);
  EXPECT_EQ(vb::PinLevel(Pin::Enable), 1);
  EXPECT_EQ(scenario::NextFrameContaining("BUSY_OR_BUTTON", 50),
            scenario::ExpectedStatus({.last = 1, .reason = "BUSY_OR_BUTTON"}));

  // Let go at the start of tick up; a start right after is still refused.
  const std::uint32_t up = AlignToTick();
  vb::SetButton(1);
  scenario::SendLine("RUN 2 1 800 400 5000");
  EXPECT_EQ(scenario::NextFrameContaining("\"last\":2,", 38),
            scenario::ExpectedStatus({.last = 2, .reason = "BUSY_OR_BUTTON"}));
  ASSERT_FALSE(TickReached(up + 39)) << "the refused start must come before the 40 ms are up";

  // Up to tick up+39 the debounced level stays pressed; from up+40 it is released. Neither the
  // raw change nor the debounced release asks for a frame or touches the reason or the ids.
  vb::RunUntil([up] { return vb::View().statusPending || TickReached(up + 40); }, 100);
  EXPECT_FALSE(vb::View().statusPending);
  EXPECT_EQ(vb::View().stableButtonState, 0);
  motion::RunPasses(2);
  EXPECT_EQ(vb::View().stableButtonState, 1);
  vb::RunUntil([up] { return vb::View().statusPending || TickReached(up + 200); }, 300);
  EXPECT_FALSE(vb::View().statusPending);
  EXPECT_EQ(Reason(), "BUSY_OR_BUTTON");
  EXPECT_EQ(Last(), 2U);
  EXPECT_EQ(vb::View().motorMode, MODE_RELEASED);

  motion::Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 3 1 800 400 5000", 3, &at));
  EXPECT_EQ(Reason(), "STARTED");

  // The next press is a press.
  const std::uint32_t down = AlignToTick();
  vb::SetButton(0);
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 100));
  EXPECT_EQ(vb::TickMs(), down + 40);
  EXPECT_EQ(Reason(), "BUTTON_STOP");
  EXPECT_EQ(Last(), 4U);
}

} // namespace
