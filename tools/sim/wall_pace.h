// Keeps the virtual board level with the wall clock, for the real-time modes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sim.h"
#include "virtual_board.h"

namespace sim {

class WallPace {
 public:
  // Virtual time the board is behind the wall clock (counted from construction), at most one
  // slice, so that input is looked at between slices; 0 when the board has caught up.
  std::uint64_t Behind() const {
    const auto wall = std::chrono::steady_clock::now() - start_;
    const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    const auto wallCycles = static_cast<std::uint64_t>(wallUs) * (kCyclesPerMs / 1000);
    const std::uint64_t now = vb::Cycles();
    return wallCycles > now ? std::min(wallCycles - now, kSliceCycles) : 0;
  }

 private:
  static constexpr std::uint64_t kSliceCycles = 2 * kCyclesPerMs;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace sim
