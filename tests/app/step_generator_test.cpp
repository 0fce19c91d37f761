// Step generator: the pulse train of a step budget, the first pulse, the speed ramp and its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "motion_support.h"

namespace {

using testsupport::PrintTo;

using motion::Accepted;
using motion::kFirstPulseDelay;
using motion::kPulseWidth;
using motion::Moving;
using motion::Reason;
using motion::RunKeeping;
using motion::StepPulses;
using motion::TickReached;
using vb::kCyclesPerMs;
using vb::kCyclesPerUs;
using vb::Pin;

constexpr std::uint64_t kCoreHz = 80000000;
constexpr std::uint64_t kPassSlack = 2000; // far more than one pass takes at the default cost

void Boot() {
  vb::Boot();
  scenario::NextFrame(50); // the boot frame
}

struct BudgetCase {
  const char *name;
  const char *word;
  int dir;
  std::uint32_t rateHz;
  std::uint32_t steps;
};
class StepBudget : public testing::TestWithParam<BudgetCase> {};

// A step budget of N gives exactly N pulses, each at least 10 us high, the first no earlier
// than 10 ms after acceptance, and the stop "PULSE_LIMIT" in the pass of the Nth falling edge;
// the position has moved N steps in the direction of DIR_PIN.
TEST_P(StepBudget, ExactlyNPulsesThenPulseLimitAtTheLastFallingEdge) {
  const BudgetCase &c = GetParam();
  Boot();
  const std::string line = std::string(c.word) + " 1 " + std::to_string(c.dir) + " " +
                           std::to_string(c.rateHz) + " " + std::to_string(c.steps) + " 30000";
  Accepted at{};
  ASSERT_TRUE(motion::Start(line, 1, &at));
  const std::uint8_t dirLevel = c.dir > 0 ? 1 : 0;

  const std::size_t n = c.steps;
  const std::uint64_t from = at.cycle;
  // The motion still runs while its last pulse is high, and stops in the pass that ends it.
  motion::RiseCounter rises(from);
  ASSERT_TRUE(RunKeeping(
      1, [n, &rises] { return rises.Count() == n; }, 30000));
  vb::RunForCycles(kPulseWidth / 2);
  ASSERT_EQ(vb::PinLevel(Pin::Step), 1);
  EXPECT_TRUE(Moving()) << "stopped before the last pulse ended";
  ASSERT_TRUE(vb::RunUntil([from] { return StepPulses(from).back().fall != 0; }, 1));
  const std::uint64_t passOfLastFall = vb::ButtonReads();
  ASSERT_TRUE(vb::RunUntil(motion::Stopped, 1));
  EXPECT_EQ(vb::ButtonReads(), passOfLastFall) << "the stop belongs to the last falling edge";
  EXPECT_EQ(Reason(), "PULSE_LIMIT");
  EXPECT_EQ(vb::PinLevel(Pin::Dir), dirLevel);

  vb::RunForMs(300);
  const auto pulses = StepPulses(from);
  ASSERT_EQ(pulses.size(), n);
  EXPECT_GE(pulses[0].rise, at.cycle + kFirstPulseDelay);
  EXPECT_LT(pulses[0].rise, at.cycle + kFirstPulseDelay + kPassSlack);
  const std::uint64_t interval = kCoreHz / c.rateHz; // the shortest, at the target rate
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_GE(pulses[i].fall - pulses[i].rise, kPulseWidth) << "pulse " << i;
    EXPECT_LT(pulses[i].fall - pulses[i].rise, kPulseWidth + kPassSlack) << "pulse " << i;
    if (i == 0) continue;
    EXPECT_GE(pulses[i].rise - pulses[i - 1].fall, interval) << "pulse " << i;
    if (c.rateHz <= 25) { // never ramped: the interval is exact to within a pass
      EXPECT_LT(pulses[i].rise - pulses[i - 1].fall, interval + kPassSlack) << "pulse " << i;
    }
  }
  const ControllerView v = vb::View();
  EXPECT_EQ(v.commandedPosition, c.dir * static_cast<std::int32_t>(c.steps));
  EXPECT_EQ(v.operationRemaining, 0U);
  EXPECT_EQ(v.motorMode, MODE_HOLD);
  EXPECT_EQ(scenario::NextFrameContaining("PULSE_LIMIT", 50),
            scenario::ExpectedStatus({.mode = "HOLD",
                                      .position = c.dir * static_cast<std::int32_t>(c.steps),
                                      .last = 1,
                                      .reason = "PULSE_LIMIT"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, StepBudget,
                         testing::Values(BudgetCase{"OnePulse", "RUN", 1, 2000, 1},
                                         BudgetCase{"TwoBackwardsAt25Hz", "RUN", -1, 25, 2},
                                         BudgetCase{"SevenAt10Hz", "RUN", 1, 10, 7},
                                         BudgetCase{"LoadBackwards", "LOAD", -1, 50, 12},
                                         BudgetCase{"SixtyWhileRamping", "RUN", 1, 2000, 60},
                                         BudgetCase{"ThreeHundredBackwards", "RUN", -1, 2000, 300}),
                         [](const auto &p) { return std::string(p.param.name); });

// The rate climbs by 1 Hz per millisecond from 25 Hz and reaches 2000 Hz 1975 ms after
// acceptance; the accumulator remainder is 0 after every update. At 2000 Hz the rising edges
// are at least 510 us apart (500 us interval from the falling edge plus the 10 us pulse).
TEST(Ramp, ClimbsFrom25To2000HzIn1975Ms) {
  Boot();
  motion::Execute("LIMIT 1 20000"); // room for the 3000 steps this takes
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 2 1 2000 20000 30000", 2, &at));
  EXPECT_EQ(vb::View().currentRateHz, 25U);
  EXPECT_EQ(vb::View().targetRateHz, 2000U);

  for (const std::uint32_t ms : {1U, 2U, 10U, 100U, 500U, 975U, 1974U, 1975U, 1976U, 2500U}) {
    const std::uint32_t tick = at.tick + ms;
    ASSERT_TRUE(RunKeeping(
        2, [tick] { return TickReached(tick); }, 3000));
    vb::RunForCycles(kCyclesPerMs / 2); // half a millisecond: the passes of this tick have run
    const ControllerView v = vb::View();
    ASSERT_TRUE(motion::IsMoving(v)) << ms << " ms: " << v.stopReason;
    EXPECT_EQ(v.currentRateHz, std::min(25U + ms, 2000U)) << ms << " ms after acceptance";
    EXPECT_EQ(v.rampFraction, 0U) << ms << " ms after acceptance";
  }

  const std::uint64_t from = vb::Cycles();
  motion::RiseCounter rises(from);
  ASSERT_TRUE(RunKeeping(
      2, [&rises] { return rises.Count() >= 100; }, 1000));
  const auto pulses = StepPulses(from);
  for (std::size_t i = 1; i < pulses.size(); ++i) {
    const std::uint64_t spacing = pulses[i].rise - pulses[i - 1].rise;
    EXPECT_GE(spacing, 510 * kCyclesPerUs) << "pulse " << i;
    EXPECT_LT(spacing, 510 * kCyclesPerUs + kPassSlack) << "pulse " << i;
  }
}

struct NoRampCase {
  const char *name;
  const char *word;
  std::uint32_t rateHz;
};
class StartRate : public testing::TestWithParam<NoRampCase> {};

// A motion begins at the smaller of its rate and 25 Hz and climbs 1 Hz per ms to its rate: a
// rate of 25 Hz or less is never ramped.
TEST_P(StartRate, BeginsAtMin25AndClimbsOneHertzPerMs) {
  const NoRampCase &c = GetParam();
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start(
      std::string(c.word) + " 1 1 " + std::to_string(c.rateHz) + " 20000 5000", 1, &at));
  EXPECT_EQ(vb::View().currentRateHz, std::min(c.rateHz, 25U));
  for (const std::uint32_t ms : {1U, 5U, 24U, 25U, 26U, 300U, 700U}) {
    ASSERT_TRUE(motion::RunUntilTick(at.tick + ms));
    vb::RunForCycles(kCyclesPerMs / 2);
    EXPECT_EQ(vb::View().currentRateHz, std::min(c.rateHz, 25U + ms)) << ms << " ms";
    EXPECT_EQ(vb::View().targetRateHz, c.rateHz);
    EXPECT_EQ(vb::View().rampFraction, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartRate,
    testing::Values(NoRampCase{"Rate1", "RUN", 1}, NoRampCase{"Rate10", "RUN", 10},
                    NoRampCase{"Rate25", "RUN", 25}, NoRampCase{"Rate26", "RUN", 26},
                    NoRampCase{"Load50", "LOAD", 50}, NoRampCase{"Rate800", "RUN", 800}),
    [](const auto &p) { return std::string(p.param.name); });

// When passes are slow (here every seam access costs 5 ms, so a pass takes well over 25 ms),
// each ramp update adds 10 Hz, never more; passes that find a pulse high add nothing.
TEST(Ramp, SlowPassesRaiseTheRateByTenHertzAtMost) {
  Boot();
  Accepted at{};
  ASSERT_TRUE(motion::Start("RUN 1 1 2000 20000 30000", 1, &at));
  vb::RunForMs(5);
  ASSERT_EQ(vb::View().currentRateHz, 30U);

  vb::SetAccessCost(static_cast<std::uint32_t>(5 * kCyclesPerMs));
  std::vector<std::uint32_t> rates{vb::View().currentRateHz};
  std::vector<std::uint32_t> ticks{vb::TickMs()};
  while (Moving()) {
    ASSERT_TRUE(motion::RunPasses(1, 5000));
    rates.push_back(vb::View().currentRateHz);
    ticks.push_back(vb::TickMs());
    EXPECT_EQ(vb::View().rampFraction, 0U);
  }
  EXPECT_EQ(Reason(), "LEASE_EXPIRED"); // no renewal can get through at this pace

  int raises = 0;
  for (std::size_t i = 1; i < rates.size(); ++i) {
    ASSERT_GE(ticks[i] - ticks[i - 1], 25U) << "a pass should take more than 25 ms";
    const std::uint32_t gain = rates[i] - rates[i - 1];
    if (rates[i] == 0) break; // the lease stopped the motion in this pass
    EXPECT_TRUE(gain == 0 || gain == 10) << "pass " << i << " gained " << gain << " Hz";
    if (gain == 10) ++raises;
  }
  EXPECT_GE(raises, 3);
}

} // namespace
