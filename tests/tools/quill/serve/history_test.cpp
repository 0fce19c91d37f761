// The plots' window the server keeps per axis: 30 s back from the newest frame, and never
// more than its bound of points, oldest first.
#include "history.h"

#include <gtest/gtest.h>

namespace quilltool::serve {
namespace {

TEST(History, KeepsThirtySecondsBackFromTheNewestFrame) {
  History history;
  for (int i = 0; i <= 400; ++i) // 40 s of frames every 100 ms
    history.Add(1000000.0 + i * 100, i, 2 * i);
  const nlohmann::json kept = history.Json();
  ASSERT_EQ(kept["t"].size(), 301u); // 10 s .. 40 s, both ends kept
  EXPECT_EQ(kept["t"].front(), 1000000.0 + 100 * 100);
  EXPECT_EQ(kept["position"].front(), 100);
  EXPECT_EQ(kept["current"].front(), 200);
  EXPECT_EQ(kept["t"].back(), 1000000.0 + 400 * 100);
  EXPECT_EQ(kept["position"].back(), 400);
}

TEST(History, FramesFasterThanThePeriodStayWithinTheBound) {
  History history;
  for (std::size_t i = 0; i < 3 * kHistoryMostPoints; ++i) // a frame every millisecond
    history.Add(static_cast<double>(i), static_cast<std::int64_t>(i), 0);
  const nlohmann::json kept = history.Json();
  ASSERT_EQ(kept["position"].size(), kHistoryMostPoints);
  EXPECT_EQ(kept["position"].back(), 3 * kHistoryMostPoints - 1);
  EXPECT_EQ(kept["position"].front(), 2 * kHistoryMostPoints);
}

} // namespace
} // namespace quilltool::serve
