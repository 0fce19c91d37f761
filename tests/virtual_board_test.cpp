// Self-tests of the virtual board.
#include <gtest/gtest.h>

#include "scenario.h"

TEST(Boot, FirstFrameIsBootStatus) {
  vb::Boot();
  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedStatus({}));
}
TEST(Boot, Hello) {
  vb::Boot();
  scenario::SendLine("HELLO");
  // The status sent at boot is still first in line and must be taken before the answers to HELLO.
  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedStatus({}));
  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedHello());
}
