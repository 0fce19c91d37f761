// goto and move: a position reached from the reported one through one or more motions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions.h"
#include "planning.h"
#include "units.h"

namespace quilltool {

struct MoveTarget {
  bool relative = false;  // move: a distance from the reported position; goto: a position
  std::int64_t steps = 0; // the position or the distance, in steps
  fqclient::MoveSettings settings;
};

// "moving to 1000 steps (12.5 mm) from 0 steps (0 mm): 1000 steps at 800 Hz, ..." with the
// number of motions when there are several.
std::string PlanText(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings,
                     const std::optional<fqclient::Units> &units);

// "motion 2 of 3: 50 steps, time budget 500 ms", before each motion of a plan of several.
std::string PlanStepText(std::size_t index, std::size_t count, const fqclient::MotionRequest &m);

// Reads the position, plans, refuses a target outside the travel limit before sending, then
// runs the motions one after the other. Exit 0 only when every motion used up its steps and
// the controller reports the target.
int Action_Goto(Connection &connection, const OutputStyle &style, const MoveTarget &target);

} // namespace quilltool
