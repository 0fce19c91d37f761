// Motion planning on the host: how long a motion takes, the time budget to give it, and a
// move to a position as one or more motions within one motion's budgets.
//
// Pure functions on integers, so that other hosts (a dashboard, a Python package) can mirror
// them and get the same figures to the step and the microsecond.
//
// How the controller paces a motion, as modelled here: the first pulse rises 10 ms after
// the start is accepted; the rate starts at 25 Hz (or at the rate asked, if lower) and gains
// 1 Hz per millisecond since acceptance until it reaches the rate asked; each next pulse
// rises 1000000 / rate microseconds after the previous pulse's falling edge. The interval is
// counted from the falling edge, so a pulse takes the interval plus its own high time: at
// 800 Hz about 792 pulses a second, at 2000 Hz about 1953.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commands.h"
#include "errors.h"

namespace fqclient {

inline constexpr std::int64_t kFirstPulseUs = 10000; // acceptance to the first rising edge
inline constexpr std::int64_t kRampStartHz = 25;     // a motion's first rate, if not lower
inline constexpr std::int64_t kRampHzPerMs = 1;      // what the rate gains each millisecond
// A pulse's high time plus the pass of the controller's loop that ends it (10 us at least,
// 11 us on the virtual board), rounded up.
inline constexpr std::int64_t kPulseHighUs = 12;

// The margin of a computed time budget over the estimate: a quarter more, plus 100 ms.
inline constexpr std::int64_t kBudgetMarginPercent = 25;
inline constexpr std::int64_t kBudgetMarginMs = 100;

// Microseconds from acceptance to the falling edge of the last of `steps` pulses at rateHz
// (after which the controller reports "PULSE_LIMIT"). 0 for no steps.
std::int64_t MotionTimeUs(std::int64_t rateHz, std::int64_t steps);

// The time budget for `steps` pulses at rateHz when none is given: the estimate plus the
// margin, rounded up to whole milliseconds, within the 100..30000 ms a motion may have.
std::int64_t TimeBudgetMs(std::int64_t rateHz, std::int64_t steps);

// The most pulses one motion at rateHz may take: at most 20000, and their budget (the
// estimate plus the margin) within budgetMs, or within 30000 ms when no budget is given.
// At least 1.
std::int64_t MaxStepsPerMotion(std::int64_t rateHz, std::optional<std::int64_t> budgetMs);

struct MoveSettings {
  std::int64_t rateHz = 800;
  std::optional<std::int64_t> budgetMs; // each motion's time budget; none: computed
};

struct MovePlan {
  std::int64_t from = 0;
  std::int64_t to = 0;
  // Consecutive RUN motions, all in the direction of the target, each ramping from 25 Hz
  // again; their steps add up to the distance. Empty when already there.
  std::vector<MotionRequest> motions;
};

// A target the controller's travel limit does not allow; nothing was sent.
class PlanRefused : public Error {
 public:
  using Error::Error;
};

// From the reported position to target within -limit..limit. Throws ArgumentError for a
// rate or budget out of range, PlanRefused for a target outside the travel limit or a
// reported state the controller cannot be in (a limit outside 1..20000, a position beyond
// it), so that a plan has at most 40000 steps to cover.
MovePlan PlanGoto(std::int64_t position, std::int64_t limit, std::int64_t target,
                  const MoveSettings &settings);
// The same for a distance from the reported position.
MovePlan PlanMove(std::int64_t position, std::int64_t limit, std::int64_t distance,
                  const MoveSettings &settings);

} // namespace fqclient
