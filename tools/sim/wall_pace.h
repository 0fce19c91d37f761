// Keeps the virtual board level with the wall clock, for the real-time modes.
//
// A board that has fallen behind (the host was busy elsewhere) catches up at most
// kLagMaxCycles and gives up the rest: its clock slips, as a slow clock would. Racing through
// a long lag would squeeze everything the peer sent meanwhile (KEEP lines 250 ms apart, say)
// into a moment of virtual time and then let the rest of the lag pass with nothing on the
// line, so a lease the peer kept in real time would lapse on the board.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim.h"
#include "virtual_board.h"

namespace sim {

constexpr std::uint64_t kPaceLagMaxCycles = 20 * kCyclesPerMs;

// How long the real-time modes wait for input before they look at the board again. Each look
// runs the board up to the wall clock and passes on what its transmitter sent meanwhile;
// input wakes them at once, and is applied once the board has caught up, at the virtual time
// it came. While bytes move (the transmitter sent some since the last look, or received bytes
// are still on their way to the controller) the look comes every millisecond, so the end of
// a frame reaches the reader within a millisecond of leaving the transmitter. While the line
// is quiet, every 10 ms: each frame the controller sends unasked is a status frame, at least
// 13 ms on the line, so one that starts meanwhile is seen while it still goes out and its end
// is passed on as promptly (a hello frame, 4.9 ms, only answers a HELLO, which moves bytes).
constexpr int kLookMovingMs = 1;
constexpr int kLookQuietMs = 10;

inline int Pace_LookAgainMs(bool moving) {
  return moving ? kLookMovingMs : kLookQuietMs;
}

// Virtual time to run now: the board's lag behind the wall clock less what has slipped,
// where a lag beyond kPaceLagMaxCycles slips (slipCycles grows) and is not run. 0 when the
// board has caught up.
inline std::uint64_t Pace_Step(std::uint64_t wallCycles, std::uint64_t boardCycles,
                               std::uint64_t &slipCycles) {
  const std::uint64_t target = wallCycles > slipCycles ? wallCycles - slipCycles : 0;
  if (target <= boardCycles) return 0;
  const std::uint64_t lag = target - boardCycles;
  if (lag <= kPaceLagMaxCycles) return lag;
  slipCycles += lag - kPaceLagMaxCycles;
  return kPaceLagMaxCycles;
}

class WallPace {
 public:
  // Virtual time to run to be level with the wall clock (Pace_Step on the wall clock since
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
