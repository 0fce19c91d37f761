// Keeps the virtual board level with the wall clock, for the real-time modes.
//
// A board that has fallen behind (the host was busy elsewhere) catches up at most
// kLagMaxCycles and gives up the rest: its clock slips, as a slow clock would. Racing through
// a long lag would squeeze everything the peer sent meanwhile (KEEP lines 250 ms apart, say)
// into a moment of virtual time and then let the rest of the lag pass with nothing on the
// line, so a lease the peer kept in real time would lapse on the board.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sim.h"
#include "virtual_board.h"

namespace sim {

constexpr std::uint64_t kPaceSliceCycles = 2 * kCyclesPerMs; // input is looked at between
constexpr std::uint64_t kPaceLagMaxCycles = 20 * kCyclesPerMs;

// Virtual time to run now, at most one slice: the board's lag behind the wall clock less what
// has slipped, where a lag beyond kPaceLagMaxCycles slips (slipCycles grows) and is not run.
// 0 when the board has caught up.
inline std::uint64_t Pace_Step(std::uint64_t wallCycles, std::uint64_t boardCycles,
                               std::uint64_t &slipCycles) {
  const std::uint64_t target = wallCycles > slipCycles ? wallCycles - slipCycles : 0;
  if (target <= boardCycles) return 0;
  std::uint64_t lag = target - boardCycles;
  if (lag > kPaceLagMaxCycles) {
    slipCycles += lag - kPaceLagMaxCycles;
    lag = kPaceLagMaxCycles;
  }
  return std::min(lag, kPaceSliceCycles);
}

class WallPace {
 public:
  // Virtual time to run before input is looked at again (Pace_Step on the wall clock since
  // construction); 0 when the board has caught up.
  std::uint64_t Behind() {
    const auto wall = std::chrono::steady_clock::now() - start_;
    const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    const auto wallCycles = static_cast<std::uint64_t>(wallUs) * kCyclesPerUs;
    return Pace_Step(wallCycles, vb::Cycles(), slipCycles_);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t slipCycles_ = 0;
};

} // namespace sim
