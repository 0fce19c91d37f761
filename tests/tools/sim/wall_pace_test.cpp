// fq-sim's pacing against the wall clock: level running, and a long lag given up.
#include <gtest/gtest.h>

#include <cstdint>

#include "wall_pace.h"

namespace {

using sim::Pace_Step;
using vb::kCyclesPerMs;

constexpr std::uint64_t Ms(std::uint64_t ms) {
  return ms * kCyclesPerMs;
}

struct StepCase {
  const char *what;
  std::uint64_t wallMs;
  std::uint64_t boardMs;
  std::uint64_t runMs;  // what the step runs
  std::uint64_t slipMs; // what has slipped after it
};

TEST(WallPace, OneStep) {
  const StepCase cases[] = {
      {"caught up", 5, 5, 0, 0},
      {"ahead of the wall", 5, 7, 0, 0},
      {"a little behind", 6, 5, 1, 0},
      {"behind by a quiet wait", 15, 5, 10, 0},
      {"at the most lag kept", 25, 5, 20, 0},
      {"beyond it", 1005, 5, 20, 980},
  };
  for (const StepCase &c : cases) {
    std::uint64_t slip = 0;
    EXPECT_EQ(Pace_Step(Ms(c.wallMs), Ms(c.boardMs), slip), Ms(c.runMs)) << c.what;
    EXPECT_EQ(slip, Ms(c.slipMs)) << c.what;
  }
}

// A board stalled for a second catches up 20 ms and then runs level with the wall clock
// again: it never runs a second of virtual time in one burst.
TEST(WallPace, StallIsGivenUpNotRaced) {
  std::uint64_t slip = 0;
  std::uint64_t board = 0;
  const std::uint64_t wall = Ms(1000);
  std::uint64_t run = 0;
  while (const std::uint64_t step = Pace_Step(wall, board, slip)) {
    board += step;
    run += step;
  }
  EXPECT_EQ(run, Ms(20));
  EXPECT_EQ(slip, Ms(980));
  // From then on the wall clock's progress is run one to one.
  EXPECT_EQ(Pace_Step(wall + Ms(1), board, slip), Ms(1));
}

} // namespace
