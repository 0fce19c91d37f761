// Power cycles of the virtual board: after vb::Reset the controller boots as from power-on.
//
// Linked with the resettable firmware image. Each reset lands in the middle of a life that
// changed every part of the controller state, so anything kept over would show in the boot
// frame, the pins or the state.
#include <gtest/gtest.h>

#include <string>

#include "monitor.h"
#include "scenario.h"
#include "virtual_board.h"

namespace {

// A life that leaves no start value in place: settings, ids, position, origin, a partial
// line, a frame in flight, a pulse high in a running motion.
void LiveALittle() {
  scenario::SendLine("LIMIT 5 600");
  scenario::SendLine("RUN 6 -1 2000 300 5000");
  vb::RunForMs(250);
  scenario::SendLine("ZERO 7");
  scenario::SendLine("RUN 8 1 2000 20000 5000");
  vb::RunForMs(120);
  vb::Send("RUN 9");
  vb::RunUntil([] { return vb::View().stepPulseHigh; }, 100);
}

void ExpectBootState() {
  const ControllerView v = vb::View();
  EXPECT_EQ(v.motorMode, MODE_RELEASED);
  EXPECT_EQ(v.commandedPosition, 0);
  EXPECT_EQ(v.displayOrigin, 0);
  EXPECT_EQ(v.travelLimit, 2000);
  EXPECT_EQ(v.motionDirection, 1);
  EXPECT_EQ(v.lastCommandId, 0U);
  EXPECT_EQ(v.operationRemaining, 0U);
  EXPECT_FALSE(v.stepPulseHigh);
  EXPECT_FALSE(v.helloPending);
  EXPECT_EQ(v.rxLength, 0U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Step), 0U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Dir), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Enable), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Led), 0U);
}

} // namespace

TEST(Reset, BootsAsFromPowerOnWhateverTheLifeBefore) {
  vb::Boot();
  for (int life = 0; life < 3; ++life) {
    LiveALittle();
    ASSERT_TRUE(vb::View().stepPulseHigh);
    ASSERT_EQ(vb::View().lastCommandId, 8U);
    vb::Reset();
    EXPECT_EQ(vb::Cycles(), 0U);
    EXPECT_EQ(vb::TickMs(), 0U);
    EXPECT_TRUE(vb::Edges().empty());
    EXPECT_TRUE(vb::TxLog().empty());
    EXPECT_EQ(vb::ButtonReads(), 0U);
    scenario::SkipSentFrames();
    vb::RunForMs(20);
    ExpectBootState();
    EXPECT_EQ(scenario::Frames(), std::vector<std::string>{scenario::ExpectedStatus({})});
    // The controller works as new: a motion from id 1.
    scenario::SendLine("RUN 1 1 800 3 5000");
    EXPECT_EQ(scenario::NextFrameContaining("PULSE_LIMIT", 500),
              scenario::ExpectedStatus(
                  {.mode = "HOLD", .position = 3, .last = 1, .reason = "PULSE_LIMIT"}));
    vb::Reset();
  }
}

TEST(Reset, TakesTheNewOptionsTickNearItsWrapAndTheButtonHeld) {
  vb::Boot();
  LiveALittle();
  vb::Reset({.startTickMs = 0xFFFFFFF0U, .buttonLevel = 0});
  scenario::SkipSentFrames();
  EXPECT_EQ(vb::TickMs(), 0xFFFFFFF0U);
  vb::RunForMs(100);
  ExpectBootState();
  EXPECT_EQ(vb::View().stableButtonState, 0U);
  EXPECT_EQ(scenario::Frames().front(), scenario::ExpectedStatus({}));
  scenario::SendLine("RUN 1 1 800 3 5000");
  EXPECT_NE(scenario::NextFrameContaining("BUSY_OR_BUTTON", 100), "");
  vb::SetButton(1);
  vb::RunForMs(50);
  scenario::SendLine("RUN 2 1 800 3 5000");
  EXPECT_NE(scenario::NextFrameContaining("PULSE_LIMIT", 500), "");
  EXPECT_EQ(vb::View().lastCommandId, 2U); // the release was no press
}

// The pass hook stays over resets: a monitor sees each power-on and every pass of each.
TEST(Reset, MonitorFollowsEveryPowerOn) {
  monitor::Monitor m;
  static std::optional<monitor::Break> seen;
  monitor::Install(m, [](const monitor::Break &b) { seen = b; });
  vb::Boot();
  std::uint64_t passes = 0;
  for (int life = 0; life < 4; ++life) {
    LiveALittle();
    passes += vb::ButtonReads() - 1;
    vb::Reset();
  }
  vb::RunForMs(10);
  passes += vb::ButtonReads() - 1;
  EXPECT_FALSE(seen) << seen->Report();
  EXPECT_EQ(m.PassesChecked(), passes);
  monitor::Uninstall();
}
