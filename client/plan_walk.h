// Walking a plan: the motions of a goto or a move, one after the other, each to its end.
//
// One rule for every front end: the next motion starts only after the one before ended on
// "PULSE_LIMIT", its steps used up. Any other end word ("TIME_LIMIT" too: not every step was
// made, so the axis is not where the plan expects it), a refusal or a stop ends the walk
// where the axis stands, and nothing more is sent.
//
// Two forms. WalkPlan blocks until the walk is over (quill's goto and move). PlanWalker is
// polled from a caller's own loop (the console, quill serve): Start it, then call Continue
// after each client call that may have seen a motion end (Poll and the like); it starts the
// next motion itself. While a walker is active nothing else starts motions on its client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client.h"
#include "planning.h"

namespace fqclient {

enum class WalkOutcome {
  Arrived,   // every motion used up its steps and the controller reports the target
  Missed,    // every motion used up its steps, yet the controller reports another position
  Short,     // a motion ended on another word: the walk ended where the axis stands
  Refused,   // a motion was refused: the walk ended before it ran
  Cancelled, // the caller stopped it (the cancel flag, Stop, the continue gate)
  Abandoned, // the client gave up on a motion (no answer in time, the line gone); its error
             // was thrown to the caller of the client call that saw it
};

// One name for each outcome, the same in every front end and in the shared walk table:
// "arrived", "missed", "short", "refused", "cancelled", "abandoned"; and for one motion
// "ended", "refused", "cancelled".
std::string_view OutcomeName(WalkOutcome outcome);
std::string_view OutcomeName(MotionOutcome outcome);

// The motion used up its step budget: only then does a plan go on.
bool UsedUpItsSteps(const MotionResult &result);
// The motion ended on one of its own budgets (steps or time): done as asked.
bool EndedOnBudget(const MotionResult &result);

struct WalkResult {
  WalkOutcome outcome = WalkOutcome::Arrived;
  std::size_t started = 0;          // motions that went out
  std::optional<MotionResult> last; // how the last of them ended; none if none did
  std::int32_t position = 0;        // the position the controller reported last
};

// Callbacks; either may be left empty. index counts the plan's motions from 0.
struct WalkEvents {
  std::function<void(std::size_t index, const MotionRequest &motion)> motionStarting;
  std::function<void(std::size_t index, const MotionResult &result)> motionEnded;
};

// The walk's rule on its own, without a client: which motion is next, and what each end
// means for the rest. Both forms below follow it.
class PlanWalk {
 public:
  explicit PlanWalk(MovePlan plan);
  const MovePlan &plan() const { return plan_; }
  // The motion to start now, counted as started; nullptr once the walk is over (an empty
  // plan is over at once, arrived).
  const MotionRequest *Next();
  // The end of the motion Next gave last.
  void Ended(const MotionResult &result);
  // The walk is over without an end word: the caller stopped it, or the client dropped the
  // running motion.
  void End(WalkOutcome outcome, std::int32_t position);
  const std::optional<WalkResult> &Result() const { return result_; }
  std::size_t Started() const { return started_; }

 private:
  MovePlan plan_;
  std::size_t started_ = 0;
  bool waiting_ = false; // a motion went out and its end is not known yet
  std::optional<MotionResult> last_;
  std::optional<WalkResult> result_;
};

// The blocking form: each motion through Client::Move. Errors of the client propagate (the
// client has sent STOP where one was owed).
WalkResult WalkPlan(Client &client, const MovePlan &plan, const WalkEvents &events = {});

// The polled form.
class PlanWalker {
 public:
  PlanWalker(Client &client, MovePlan plan);
  WalkEvents &events() { return events_; }
  // Asked before each motion after the first; false ends the walk, cancelled, with nothing
  // more sent (quill serve: the page that asked for the walk no longer vouches for it).
  void SetContinueGate(std::function<bool()> gate) { gate_ = std::move(gate); }

  // Starts the first motion (an empty plan is over at once).
  void Start();
  // Looks at the client: once the running motion has ended, starts the next one or ends the
  // walk. Never waits, beyond what starting a motion takes.
  void Continue();
  // Stops the running motion (Client::Stop) and ends the walk, cancelled.
  void Stop();

  bool Active() const { return !walk_.Result().has_value(); }
  const std::optional<WalkResult> &Result() const { return walk_.Result(); }
  const MovePlan &plan() const { return walk_.plan(); }
  std::size_t Started() const { return walk_.Started(); }

 private:
  void StartNext();
  std::int32_t Position() const;

  Client &client_;
  PlanWalk walk_;
  WalkEvents events_;
  std::function<bool()> gate_;
  bool running_ = false; // a motion of this walk is with the client
};

} // namespace fqclient
