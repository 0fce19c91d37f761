// Wrap-around of the two time bases: step timing across the wrap of the cycle counter, and the
// debounce, the time budget and the lease across the wrap of the millisecond tick.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "motion_support.h"

namespace {

using testsupport::PrintTo;

using motion::Accepted;
using motion::AlignToTick;
using motion::kFirstPulseDelay;
using motion::kPulseWidth;
using motion::Last;
using motion::Moving;
using motion::Reason;
using motion::RunUntilTick;
using motion::StepPulses;

constexpr std::uint64_t kInterval25Hz = 80000000 / 25;
constexpr std::uint64_t kPassSlack = 2000;

struct CounterCase {
  const char *name;
  std::uint32_t counterAtLineEnd; // DWT_CYCCNT when the start line's line feed arrives
};
class CounterWrap : public testing::TestWithParam<CounterCase> {};

// Three pulses at 25 Hz with the cycle counter placed so that the wrap (or the middle of its
// range) falls before the first pulse, under a pulse, or inside a step interval. Every edge
// comes at the same moment as away from the wrap: the first pulse 10 ms after acceptance,
// neither at once nor one counter period (53.7 s) late, and each next one 40 ms after the fall.
TEST_P(CounterWrap, EdgesComeAtTheSameMomentsAsAwayFromTheWrap) {
  const CounterCase &c = GetParam();
  vb::Boot();
  scenario::NextFrame(50);

  const std::uint64_t lineFeed = motion::SendUpToLineFeed("RUN 1 1 25 3 5000");
  vb::SetCycleCounter(c.counterAtLineEnd - static_cast<std::uint32_t>(lineFeed - vb::Cycles()));
  Accepted at{};
  ASSERT_TRUE(motion::WaitAccepted(1, &at));
  const std::uint64_t acceptedAt = at.cycle;
  // The due value is the counter at acceptance plus 10 ms, modulo 2^32.
  const std::uint32_t dueOffset = vb::View().nextStepCycle - (c.counterAtLineEnd + 800000U);
  EXPECT_LT(dueOffset, kPassSlack);

  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 300));
  EXPECT_EQ(Reason(), "PULSE_LIMIT");
  vb::RunForMs(100);
  const auto pulses = StepPulses(acceptedAt);
  ASSERT_EQ(pulses.size(), 3U);
  EXPECT_GE(pulses[0].rise, acceptedAt + kFirstPulseDelay);
  EXPECT_LT(pulses[0].rise, acceptedAt + kFirstPulseDelay + kPassSlack);
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    EXPECT_GE(pulses[i].fall - pulses[i].rise, kPulseWidth) << "pulse " << i;
    EXPECT_LT(pulses[i].fall - pulses[i].rise, kPulseWidth + kPassSlack) << "pulse " << i;
    if (i == 0) continue;
    EXPECT_GE(pulses[i].rise - pulses[i - 1].fall, kInterval25Hz) << "pulse " << i;
    EXPECT_LT(pulses[i].rise - pulses[i - 1].fall, kInterval25Hz + kPassSlack) << "pulse " << i;
  }
  EXPECT_EQ(vb::View().commandedPosition, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Wrap, CounterWrap,
    testing::Values(CounterCase{"AwayFromTheWrap", 0x10000000U},
                    CounterCase{"FirstDueJustPastTheWrap", 0U - 799000U},
                    CounterCase{"FirstPulseAcrossTheWrap", 0U - 800000U - 400U},
                    CounterCase{"WrapInsideAStepInterval", 0U - 800000U - 1500000U},
                    CounterCase{"CounterAtTheTop", 0xFFFFFFFFU},
                    CounterCase{"FirstDueJustPastHalfRange", 0x80000000U - 799000U}),
    [](const auto &p) { return std::string(p.param.name); });

struct TickCase {
  const char *name;
  std::uint32_t startTick; // set just after boot, as a debugger would
};
class TickWrap : public testing::TestWithParam<TickCase> {};

// One scenario, run with the tick set at different distances from its wrap: a press is
// accepted on the 40th ms and not before, a time budget of 300 ms stops on its 300th ms, and a
// lease lapses on its 750th ms. The wrap lands in the debounce, the budget or the lease.
TEST_P(TickWrap, DebounceBudgetAndLeaseTimeAsAwayFromTheWrap) {
  vb::Boot();
  scenario::NextFrame(50);
  vb::SetTick(GetParam().startTick);

  const std::uint32_t down = AlignToTick();
  vb::SetButton(0);
  ASSERT_TRUE(RunUntilTick(down + 40));
  EXPECT_EQ(Last(), 0U) << "no press before its 40th ms";
  ASSERT_TRUE(vb::RunUntil([] { return Reason() == "BUTTON_STOP"; }, 1));
  EXPECT_EQ(vb::TickMs(), down + 40);
  EXPECT_EQ(Last(), 1U);
  vb::SetButton(1);
  vb::RunForMs(45);

  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 2 1 25 20000 300", 2, &at));
  ASSERT_TRUE(RunUntilTick(at.tick + 300));
  EXPECT_TRUE(Moving());
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 1));
  EXPECT_EQ(vb::TickMs(), at.tick + 300);
  EXPECT_EQ(Reason(), "TIME_LIMIT");
  vb::RunForMs(1);

  ASSERT_TRUE(motion::Start("RUN 3 1 25 20000 5000", 3, &at));
  ASSERT_TRUE(RunUntilTick(at.tick + 750));
  EXPECT_TRUE(Moving());
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 1));
  EXPECT_EQ(vb::TickMs(), at.tick + 750);
  EXPECT_EQ(Reason(), "LEASE_EXPIRED");
}

INSTANTIATE_TEST_SUITE_P(Wrap, TickWrap,
                         testing::Values(TickCase{"AwayFromTheWrap", 1000000U},
                                         TickCase{"DebounceAcrossTheWrap", 0U - 21U},
                                         TickCase{"TimeBudgetAcrossTheWrap", 0U - 200U},
                                         TickCase{"LeaseAcrossTheWrap", 0U - 500U}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
