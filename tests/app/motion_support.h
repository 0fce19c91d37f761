// Helpers for the motion, step, button, boot and wrap scenarios: waits, pulses and placements.
//
// All times are virtual: vb::Cycles() counts 12.5 ns units (one core cycle at 80 MHz), the tick
// is vb::TickMs(). A wait that names a tick parks the firmware at the first seam access of that
// tick, before any service of the pass has read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main.h" // ControllerView, MotorMode, the reason words
#include "scenario.h"
#include "virtual_board.h"

namespace motion {

constexpr std::uint64_t kPulseWidth = 10 * vb::kCyclesPerUs;      // 800 cycles
constexpr std::uint64_t kFirstPulseDelay = 10 * vb::kCyclesPerMs; // 800000 cycles
constexpr std::uint32_t kLeaseMs = 750;

inline bool IsMoving(const ControllerView &view) {
  return view.motorMode == MODE_JOG || view.motorMode == MODE_LOAD;
}
inline bool Moving() {
  return IsMoving(vb::View());
}
// A stop has completed: the motion has ended and the stop has recorded its reason. (Waiting
// for !Moving() alone parks inside Motor_Stop, at its first pin write, before the reason.)
inline bool Stopped() {
  const ControllerView view = vb::View();
  return !IsMoving(view) && std::string_view(view.stopReason) != "STARTED";
}
inline std::string Reason() {
  return vb::View().stopReason;
}
inline std::uint32_t Last() {
  return vb::View().lastCommandId;
}

// Wrap-safe "the tick has reached tick".
inline bool TickReached(std::uint32_t tick) {
  return static_cast<std::int32_t>(vb::TickMs() - tick) >= 0;
}

// Run until the tick reaches tick; false if maxMs pass first.
inline bool RunUntilTick(std::uint32_t tick, std::uint32_t maxMs = 40000) {
  return vb::RunUntil([tick] { return TickReached(tick); }, maxMs);
}

// Run to the next tick boundary and return the new tick; no pass has read it yet.
inline std::uint32_t AlignToTick() {
  const std::uint32_t start = vb::TickMs();
  vb::RunUntil([start] { return vb::TickMs() != start; }, 2);
  return vb::TickMs();
}

// Run until `count` more passes of the super-loop have begun (each reads the button once).
inline bool RunPasses(std::uint64_t count, std::uint32_t maxMs = 1000) {
  const std::uint64_t target = vb::ButtonReads() + count;
  return vb::RunUntil([target] { return vb::ButtonReads() >= target; }, maxMs);
}

// Queue a line and run until a pass has executed it: its line feed has arrived and two more
// passes have begun, so one whole serial service has read it.
inline void Execute(std::string_view line) {
  scenario::SendLine(line);
  vb::RunUntil([] { return vb::PendingRx() == 0; }, 100);
  RunPasses(2);
}

struct Accepted {
  std::uint64_t cycle; // first seam access after the start was recorded
  std::uint32_t tick;
};

// Run until the pass that executes a start line has accepted motion `id`. The acceptance time
// is taken as the start records the motion, before it reads the cycle counter for the first
// pulse; then the start runs to its end. False if no acceptance within 50 ms.
inline bool WaitAccepted(std::uint32_t id, Accepted *at) {
  if (!vb::RunUntil([id] { return vb::View().motionId == id; }, 50)) return false;
  *at = {vb::Cycles(), vb::TickMs()};
  return vb::RunUntil(
      [] {
        const ControllerView view = vb::View();
        return IsMoving(view) && std::string_view(view.stopReason) == "STARTED";
      },
      1);
}

// Queue a start line and wait for the acceptance of motion `id`.
inline bool Start(std::string_view line, std::uint32_t id, Accepted *at) {
  scenario::SendLine(line);
  return WaitAccepted(id, at);
}

// Run until done() holds, renewing the lease of motion id now and every 300 ms; false after
// maxMs. A renewal that arrives after the motion has ended is ignored by the controller.
inline bool RunKeeping(std::uint32_t id, const std::function<bool()> &done, std::uint32_t maxMs) {
  for (std::uint32_t spentMs = 0; spentMs < maxMs; spentMs += 300) {
    if (done()) return true;
    scenario::SendLine("KEEP " + std::to_string(id));
    if (vb::RunUntil(done, 300)) return true;
  }
  return false;
}

// Run a motion line to its end by the step budget ("PULSE_LIMIT"); false if it ends otherwise.
inline bool RunToPulseLimit(std::string_view line, std::uint32_t id) {
  Accepted at{};
  if (!Start(line, id, &at)) return false;
  if (!RunKeeping(id, Stopped, 30000)) return false;
  return Reason() == "PULSE_LIMIT";
}

// One step pulse on STEP_PIN; fall is 0 while it is still high.
struct Pulse {
  std::uint64_t rise;
  std::uint64_t fall;
};

// The step pulses whose rising edge is at or after from, from the edge log.
inline std::vector<Pulse> StepPulses(std::uint64_t from = 0) {
  std::vector<Pulse> pulses;
  for (const vb::Edge &edge : vb::Edges()) {
    if (edge.pin != vb::Pin::Step) continue;
    if (edge.level == 1 && edge.cycle >= from) {
      pulses.push_back({edge.cycle, 0});
    } else if (edge.level == 0 && !pulses.empty() && pulses.back().fall == 0) {
      pulses.back().fall = edge.cycle;
    }
  }
  return pulses;
}

// Counts the rising edges of STEP_PIN at or after a moment as the edge log grows, reading
// each edge once, so that it is cheap enough to poll at every seam access.
class RiseCounter {
 public:
  explicit RiseCounter(std::uint64_t from) : from_(from) {}
  std::size_t Count() {
    const std::vector<vb::Edge> &edges = vb::Edges();
    for (; seen_ < edges.size(); ++seen_) {
      const vb::Edge &edge = edges[seen_];
      if (edge.pin == vb::Pin::Step && edge.level == 1 && edge.cycle >= from_) ++rises_;
    }
    return rises_;
  }

 private:
  std::uint64_t from_;
  std::size_t seen_ = 0;
  std::size_t rises_ = 0;
};

// Move the cycle counter (as a debugger would) so that the step now waiting falls due at
// virtual time `at`. Only valid while a motion waits for its next pulse.
inline void PlaceNextRiseAt(std::uint64_t at) {
  const auto ahead = static_cast<std::uint32_t>(at - vb::Cycles());
  vb::SetCycleCounter(vb::View().nextStepCycle - ahead);
}

// Queue a line and run until only its line feed is still on the way; returns the time at which
// the line feed will arrive (one character time after the byte before it).
inline std::uint64_t SendUpToLineFeed(std::string_view line) {
  scenario::SendLine(line);
  vb::RunUntil([] { return vb::PendingRx() <= 2; }, 100);
  const std::uint64_t before = vb::Cycles();
  vb::RunUntil([] { return vb::PendingRx() <= 1; }, 100);
  const std::uint64_t last = vb::Cycles();
  return last + (last - before);
}

// Keep the pulse that is now high from reaching its width, by holding the cycle counter just
// after its rising edge, until done() holds or maxMs pass; then let the counter run again.
inline bool HoldPulseUntil(const std::function<bool()> &done, std::uint32_t maxMs) {
  const std::uint32_t risenAt = vb::View().pulseStartedCycle;
  const std::uint64_t end = vb::Cycles() + maxMs * vb::kCyclesPerMs;
  while (vb::Cycles() < end) {
    vb::SetCycleCounter(risenAt + 100);
    vb::RunForCycles(400);
    if (done()) return true;
  }
  return false;
}

} // namespace motion
