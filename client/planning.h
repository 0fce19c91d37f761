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
#include "frames.h"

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

// How many of `steps` pulses at rateHz have fallen by budgetMs after acceptance: all of them,
// or those a motion makes before it ends on its time budget ("TIME_LIMIT").
std::int64_t StepsWithin(std::int64_t rateHz, std::int64_t steps, std::int64_t budgetMs);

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
  std::int64_t from = 0; // in the controller's count, as its frames report the position
  std::int64_t to = 0;
  std::int64_t origin = 0; // the origin the plan was made under: shown positions are from it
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

// Where every front end counts positions from: the origin the controller reports (set by
// ZERO). A position shown, and a position goto takes, is the controller's position less the
// origin, so that after ZERO the axis shows 0 and goto 0 comes back to it. The travel limit
// lies around the controller's own 0: from the origin the axis may go -limit-origin to
// limit-origin. After a reset the origin is 0 and both counts agree.
std::int64_t FromOrigin(const Status &status);
// goto a position counted from the origin (relative: move by a distance), from the reported
// state; the plan's from and to are in the controller's count, its origin the reported one.
// Throws as PlanGoto does, a target outside the travel limit said in both counts.
MovePlan PlanFrom(const Status &now, std::int64_t target, bool relative,
                  const MoveSettings &settings);

// About how long a plan's motions take, acceptance to the last falling edge of each, added
// up (the host's turn between two motions, some milliseconds, not counted).
std::int64_t PlanTimeUs(const MovePlan &plan);

// A time budget given by the user that cuts a move into more motions than it needs: the
// plan's count, the fewest the move takes with computed budgets, and the budget that makes
// the fewest (one motion's computed budget, or 30000 ms when it needs several).
struct BudgetSplit {
  std::size_t motions = 0;
  std::size_t fewest = 0;
  std::int64_t budgetMs = 0;
  bool Needless() const { return motions > fewest; }
};
BudgetSplit SplitByBudget(const MovePlan &plan, const MoveSettings &settings);

} // namespace fqclient
