// A byte that arrives with a receive error is never taken as data, wherever in a pass it lands.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "scenario.h"
#include "virtual_board.h"

namespace {

// Delays that walk the landing moment of a byte across a whole pass of the super-loop (a pass
// is a few dozen seam accesses of 20 cycles each), in steps finer than one access.
constexpr std::uint64_t kPhaseStepCycles = 7U;
constexpr std::uint64_t kPhaseSpanCycles = 1400U;

// Idle, the controller must drop a line hit by a framing error without a trace, even when
// the damaged byte reads as a line feed or as a byte the receiver would refuse.
TEST(ReceiveError, DamagedByteIsNeverData) {
  struct Damage {
    std::uint8_t value;
    const char *what;
  };
  const Damage damages[] = {{'\n', "a line feed"}, {0xFFU, "a refused byte"}, {'7', "a digit"}};
  vb::Boot();
  ASSERT_NE(scenario::NextFrame(50), "");
  std::uint32_t id = 1U;
  for (const Damage &damage : damages) {
    for (std::uint64_t delay = 0U; delay < kPhaseSpanCycles; delay += kPhaseStepCycles) {
      ++id;
      vb::RunForCycles(delay);
      // "LIMIT <id> 15" would be accepted at position 0; the line really meant 1500.
      vb::Send("LIMIT " + std::to_string(id) + " 15");
      vb::SendByte(damage.value, vb::LineFault::Framing);
      vb::Send("00\n");
      vb::RunUntil([] { return vb::PendingRx() == 0U; }, 50);
      vb::RunForMs(1);
      const ControllerView view = vb::View();
      ASSERT_EQ(view.travelLimit, 2000) << damage.what << ", delay " << delay;
      ASSERT_STREQ(view.stopReason, "BOOT") << damage.what << ", delay " << delay;
      ASSERT_EQ(view.lastCommandId, 0U) << damage.what << ", delay " << delay;
      ASSERT_FALSE(view.rxDiscard) << damage.what << ", delay " << delay;
    }
  }
  // The line after the damaged ones is received normally.
  scenario::SendLine("LIMIT 900 1500");
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().travelLimit == 1500; }, 50));
  EXPECT_STREQ(vb::View().stopReason, "CONFIGURED");
}

// During a motion the damaged byte ends it as a serial error, never as a bad command.
TEST(ReceiveError, DamagedByteDuringMotionIsASerialError) {
  vb::Boot();
  ASSERT_NE(scenario::NextFrame(50), "");
  std::uint32_t id = 0U;
  for (std::uint64_t delay = 0U; delay < kPhaseSpanCycles; delay += kPhaseStepCycles) {
    ++id;
    scenario::SendLine("RUN " + std::to_string(id) + " 1 25 20000 30000");
    ASSERT_TRUE(vb::RunUntil([id] { return vb::View().motionId == id; }, 50));
    vb::RunForCycles(delay);
    vb::SendByte(0xFFU, vb::LineFault::Framing);
    ASSERT_TRUE(vb::RunUntil([] { return vb::View().motionId == 0U; }, 50)) << "delay " << delay;
    vb::RunForMs(1);
    ASSERT_STREQ(vb::View().stopReason, "SERIAL_ERROR") << "delay " << delay;
    scenario::SendLine(""); // ends the skip
    vb::RunForMs(1);
  }
}

// A sender faster than the line, with the line's queue bounded: what does not fit is lost as
// an overrun at its place in the stream (the line it falls in is dropped, up to the next line
// feed that arrives), a motion meanwhile ends as a serial error, and a line sent after the
// flood is answered once the queued bytes have passed, not after the whole flood's line time.
TEST(ReceiveError, FloodBeyondTheQueueIsLostAsAnOverrun) {
  constexpr std::size_t kQueue = 64;
  vb::Boot({.rxQueueLimit = kQueue});
  ASSERT_NE(scenario::NextFrame(50), "");
  scenario::SendLine("RUN 1 1 25 20000 30000");
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().motionId == 1U; }, 50));
  std::string flood;
  for (int i = 0; i < 2000; ++i)
    flood += "STATUS\n";
  vb::Send(flood);
  EXPECT_EQ(vb::PendingRx(), kQueue);
  EXPECT_EQ(vb::RxLost(), flood.size() - kQueue);
  ASSERT_TRUE(
      vb::RunUntil([] { return std::string_view(vb::View().stopReason) == "SERIAL_ERROR"; }, 50));
  EXPECT_EQ(vb::View().motionId, 0U);
  ASSERT_TRUE(vb::RunUntil([] { return vb::PendingRx() == 0U; }, 10));
  scenario::SendLine("");
  scenario::SendLine("LIMIT 3 1500");
  ASSERT_TRUE(vb::RunUntil([] { return vb::View().travelLimit == 1500; }, 5));
  EXPECT_EQ(vb::View().lastCommandId, 3U);
}

} // namespace
