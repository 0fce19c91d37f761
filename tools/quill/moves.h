// goto and move: a position reached from the reported one through one or more motions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "actions.h"
#include "planning.h"
#include "records.h"
#include "units.h"

namespace quilltool {

struct MoveTarget {
  bool relative = false;  // move: a distance from the reported position; goto: a position
  std::int64_t steps = 0; // the position (from the origin) or the distance, in steps
  fqclient::MoveSettings settings;
  bool budgetGiven = false; // the time budget is the user's (--ms), not computed
  bool split = false;       // --split: a budget that cuts the move into more motions is fine
  bool dryRun = false;      // --dry-run: the plan only, nothing sent
};

// "1.5 s": microseconds to the nearest tenth of a second.
std::string SecondsText(std::int64_t us);
// "about 1.5 s": a plan's estimate as a person reads it (under 0.1 s: "under 0.1 s").
std::string AboutText(std::int64_t us);

// "moving to 1000 steps (12.5 mm) from 0 steps (0 mm): 1000 steps (12.5 mm) at 800 Hz
// (10 mm/s), ..., about 1.5 s" with the number of motions and the total when there are
// several. Positions from the plan's origin.
std::string PlanText(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings,
                     const std::optional<fqclient::Units> &units);

// "motion 2 of 3: 50 steps, time budget 500 ms", before each motion of a plan of several.
std::string PlanStepText(std::size_t index, std::size_t count, const fqclient::MotionRequest &m);

// What refuses a budget the user gave that cuts the move into more motions than it needs,
// or empty: "at --ms 300 this move takes 76 motions of at most 16 steps ...".
std::string NeedlessSplit(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings);

// The plan as one JSON line: {"event":"plan","from":..,"to":..,"origin":..,"estimate_ms":..,
// "motions":[...]}.
std::string PlanJson(const fqclient::MovePlan &plan);

// Reads the position, plans, refuses a target outside the travel limit before sending, then
// runs the motions one after the other. Exit 0 only when every motion used up its steps and
// the controller reports the target. A dry run reads a status frame the controller sends on
// its own, prints the plan and sends nothing.
int Action_Goto(Connection &connection, const OutputStyle &style, const MoveTarget &target,
                Recorder &recorder);

} // namespace quilltool
