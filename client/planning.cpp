// Motion planning: the pulse-by-pulse estimate, budgets and the split of a long move.
#include "planning.h"

#include <algorithm>
#include <string>

#include "units.h"

namespace fqclient {

namespace {

// Walks a motion pulse by pulse: the time of each falling edge since acceptance.
class PulseClock {
 public:
  explicit PulseClock(std::int64_t rateHz)
      : rateHz_(rateHz), startHz_(std::min(rateHz, kRampStartHz)) {}

  std::int64_t First() {
    timeUs_ = kFirstPulseUs + kPulseHighUs;
    return timeUs_;
  }
  // The rate reached at this falling edge paces the next pulse.
  std::int64_t Next() {
    const std::int64_t hz = std::min(rateHz_, startHz_ + timeUs_ / 1000 * kRampHzPerMs);
    timeUs_ += 1000000 / hz + kPulseHighUs;
    return timeUs_;
  }

 private:
  std::int64_t rateHz_;
  std::int64_t startHz_;
  std::int64_t timeUs_ = 0;
};

// The estimate plus the margin, rounded up to whole milliseconds.
std::int64_t WithMarginMs(std::int64_t timeUs) {
  const std::int64_t scaled = timeUs * (100 + kBudgetMarginPercent);
  return (scaled + 99999) / 100000 + kBudgetMarginMs;
}

void CheckSettings(const MoveSettings &settings) {
  ValidateMotion({MotionKind::Run, 1, settings.rateHz, kSteps.low,
                  settings.budgetMs.value_or(kDurationMs.high)});
}

} // namespace

std::int64_t MotionTimeUs(std::int64_t rateHz, std::int64_t steps) {
  if (steps <= 0) return 0;
  PulseClock clock(rateHz);
  std::int64_t timeUs = clock.First();
  for (std::int64_t n = 1; n < steps; ++n)
    timeUs = clock.Next();
  return timeUs;
}

std::int64_t StepsWithin(std::int64_t rateHz, std::int64_t steps, std::int64_t budgetMs) {
  if (steps <= 0) return 0;
  PulseClock clock(rateHz);
  const std::int64_t budgetUs = budgetMs * 1000;
  if (clock.First() > budgetUs) return 0;
  std::int64_t made = 1;
  while (made < steps && clock.Next() <= budgetUs)
    ++made;
  return made;
}

std::int64_t TimeBudgetMs(std::int64_t rateHz, std::int64_t steps) {
  return std::clamp(WithMarginMs(MotionTimeUs(rateHz, steps)), kDurationMs.low, kDurationMs.high);
}

std::int64_t MaxStepsPerMotion(std::int64_t rateHz, std::optional<std::int64_t> budgetMs) {
  const std::int64_t capMs = budgetMs.value_or(kDurationMs.high);
  PulseClock clock(rateHz);
  clock.First();
  std::int64_t steps = 1;
  while (steps < kSteps.high && WithMarginMs(clock.Next()) <= capMs)
    ++steps;
  return steps;
}

namespace {

// The plan in the controller's count; a refusal says the travel range from the origin too
// when there is one.
MovePlan PlanWithOrigin(std::int64_t position, std::int64_t limit, std::int64_t target,
                        std::int64_t origin, const MoveSettings &settings) {
  CheckSettings(settings);
  // Bounded before anything is built: from a position the controller cannot report (a
  // corrupted frame, a peer that lies) the distance, and the number of motions, could be
  // anything.
  if (!kLimitSteps.Contains(limit) || position > limit || position < -limit) {
    throw PlanRefused("the reported position " + std::to_string(position) + " and travel limit " +
                      std::to_string(limit) + " are not a state the controller can be in");
  }
  if (target > limit || target < -limit) {
    const std::string range = "-" + std::to_string(limit) + ".." + std::to_string(limit);
    if (origin == 0) {
      throw PlanRefused("target " + PositionText(target, std::nullopt) +
                        " lies outside the travel limit " + range);
    }
    throw PlanRefused("target " + PositionText(target - origin, std::nullopt) +
                      " from the origin lies outside the travel limit " + range +
                      " around the controller's 0: from the origin at " + std::to_string(origin) +
                      " the axis may go " + std::to_string(-limit - origin) + ".." +
                      std::to_string(limit - origin));
  }
  MovePlan plan{position, target, origin, {}};
  const std::int64_t distance = target >= position ? target - position : position - target;
  if (distance == 0) return plan;
  const std::int64_t most = MaxStepsPerMotion(settings.rateHz, settings.budgetMs);
  const std::int64_t count = (distance + most - 1) / most;
  // As even as whole steps allow: the first distance % count motions take one step more.
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t steps = distance / count + (i < distance % count ? 1 : 0);
    plan.motions.push_back({MotionKind::Run, target >= position ? 1 : -1, settings.rateHz, steps,
                            settings.budgetMs.value_or(TimeBudgetMs(settings.rateHz, steps))});
  }
  return plan;
}

} // namespace

MovePlan PlanGoto(std::int64_t position, std::int64_t limit, std::int64_t target,
                  const MoveSettings &settings) {
  return PlanWithOrigin(position, limit, target, 0, settings);
}

MovePlan PlanMove(std::int64_t position, std::int64_t limit, std::int64_t distance,
                  const MoveSettings &settings) {
  return PlanGoto(position, limit, position + distance, settings);
}

} // namespace fqclient

namespace fqclient {

std::int64_t FromOrigin(const Status &status) {
  return static_cast<std::int64_t>(status.position) - status.origin;
}

MovePlan PlanFrom(const Status &now, std::int64_t target, bool relative,
                  const MoveSettings &settings) {
  const std::int64_t to = relative ? now.position + target : target + now.origin;
  return PlanWithOrigin(now.position, now.limit, to, now.origin, settings);
}

std::int64_t PlanTimeUs(const MovePlan &plan) {
  std::int64_t us = 0;
  for (const MotionRequest &m : plan.motions)
    us += MotionTimeUs(m.rateHz, m.steps);
  return us;
}

BudgetSplit SplitByBudget(const MovePlan &plan, const MoveSettings &settings) {
  BudgetSplit split;
  split.motions = plan.motions.size();
  const std::int64_t distance = plan.to > plan.from ? plan.to - plan.from : plan.from - plan.to;
  const std::int64_t most = MaxStepsPerMotion(settings.rateHz, std::nullopt);
  split.fewest = static_cast<std::size_t>((distance + most - 1) / most);
  split.budgetMs = split.fewest == 1 ? TimeBudgetMs(settings.rateHz, distance) : kDurationMs.high;
  return split;
}

} // namespace fqclient
