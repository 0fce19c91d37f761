// Walking a plan: the rule for each motion's end, and its blocking and polled forms.
#include "plan_walk.h"

#include <utility>

namespace fqclient {

namespace {

// What a walk whose motion ended so, with more (or no more) motions to go, comes to.
WalkOutcome AfterEnd(const MotionResult &r, bool more, bool atTarget) {
  switch (r.outcome) {
    case MotionOutcome::Refused:
      return WalkOutcome::Refused;
    case MotionOutcome::Cancelled:
      return WalkOutcome::Cancelled;
    default:
      break;
  }
  // Only Ended gets past the switch. A motion that ended on "TIME_LIMIT" is Short even if the axis
  // happens to stand on the target.
  if (!UsedUpItsSteps(r)) return WalkOutcome::Short;
  if (more) return WalkOutcome::Arrived; // not over: the caller goes on
  return atTarget ? WalkOutcome::Arrived : WalkOutcome::Missed;
}

} // namespace

std::string_view OutcomeName(WalkOutcome outcome) {
  switch (outcome) {
    case WalkOutcome::Arrived:
      return "arrived";
    case WalkOutcome::Missed:
      return "missed";
    case WalkOutcome::Short:
      return "short";
    case WalkOutcome::Refused:
      return "refused";
    case WalkOutcome::Cancelled:
      return "cancelled";
    case WalkOutcome::Abandoned:
      return "abandoned";
  }
  return "";
}

std::string_view OutcomeName(MotionOutcome outcome) {
  switch (outcome) {
    case MotionOutcome::Ended:
      return "ended";
    case MotionOutcome::Refused:
      return "refused";
    case MotionOutcome::Cancelled:
      return "cancelled";
  }
  return "";
}

bool UsedUpItsSteps(const MotionResult &r) {
  return r.outcome == MotionOutcome::Ended && r.reason == "PULSE_LIMIT";
}

bool EndedOnBudget(const MotionResult &r) {
  return UsedUpItsSteps(r) || (r.outcome == MotionOutcome::Ended && r.reason == "TIME_LIMIT");
}

// ---- The rule ----

PlanWalk::PlanWalk(MovePlan plan) : plan_(std::move(plan)) {
  if (plan_.motions.empty())
    result_ =
        WalkResult{WalkOutcome::Arrived, 0, std::nullopt, static_cast<std::int32_t>(plan_.from)};
}

// waiting_ blocks a second motion until Ended or End is called. The motion is counted as it is
// handed out, so its index is Started() - 1. The index stays in range because the end of the last
// motion sets the result.
const MotionRequest *PlanWalk::Next() {
  if (result_ || waiting_) return nullptr;
  waiting_ = true;
  return &plan_.motions[started_++];
}

void PlanWalk::Ended(const MotionResult &r) {
  if (result_ || !waiting_) return;
  waiting_ = false;
  // Takes back the count Next made: if the second of three motions never went out, started_ drops
  // from 2 to 1 and the result reports one motion.
  if (r.id == 0) --started_; // stopped before its line went out
  last_ = r;
  const bool more = started_ < plan_.motions.size();
  const WalkOutcome outcome = AfterEnd(r, more, r.status.position == plan_.to);
  if (more && outcome == WalkOutcome::Arrived) return; // on with the next motion
  result_ = WalkResult{outcome, started_, last_, r.status.position};
}

void PlanWalk::End(WalkOutcome outcome, std::int32_t position) {
  // The first result stands; a later End or Ended changes nothing.
  if (result_) return;
  waiting_ = false;
  result_ = WalkResult{outcome, started_, last_, position};
}

// ---- Blocking ----

WalkResult WalkPlan(Client &client, const MovePlan &plan, const WalkEvents &events) {
  PlanWalk walk(plan);
  while (const MotionRequest *motion = walk.Next()) {
    // Taken before Ended, which may lower the count for a motion that was not sent.
    const std::size_t index = walk.Started() - 1;
    if (events.motionStarting) events.motionStarting(index, *motion);
    const MotionResult result = client.Move(*motion);
    walk.Ended(result);
    if (events.motionEnded) events.motionEnded(index, result);
  }
  // Each Next in the loop is followed by Ended, so the loop finishes only with a result set. An
  // exception from Move leaves the function earlier, without motionEnded being called.
  return *walk.Result();
}

// ---- Polled ----

PlanWalker::PlanWalker(Client &client, MovePlan plan) : client_(client), walk_(std::move(plan)) {}

void PlanWalker::Start() {
  StartNext();
}

void PlanWalker::Continue() {
  if (!running_ || client_.MotionActive()) return;
  running_ = false;
  const std::optional<MotionResult> &end = client_.LastMotionEnd();
  if (!end) { // dropped by the client without an end word; it threw its error
    walk_.End(WalkOutcome::Abandoned, Position());
    return;
  }
  // Copied because end is a reference obtained from the client, and the callbacks and the next
  // start run while the result is still needed.
  const MotionResult result = *end;
  walk_.Ended(result);
  if (events_.motionEnded) events_.motionEnded(walk_.Started() - 1, result);
  // Covers both a walk that this end finished and one that the motionEnded callback stopped;
  // neither may start another motion.
  if (!Active()) return;
  if (gate_ && !gate_()) {
    walk_.End(WalkOutcome::Cancelled, result.status.position);
    return;
  }
  StartNext();
}

void PlanWalker::Stop() {
  if (!Active()) return;
  if (running_ && client_.MotionActive()) {
    // Cleared before the client call, so a Continue reached from within it returns at once. The
    // position is read after the stop, to use the latest status the client holds.
    running_ = false;
    client_.Stop();
  }
  running_ = false;
  walk_.End(WalkOutcome::Cancelled, Position());
}

void PlanWalker::StartNext() {
  const MotionRequest *motion = walk_.Next();
  if (motion == nullptr) return;
  if (events_.motionStarting) events_.motionStarting(walk_.Started() - 1, *motion);
  try {
    if (client_.StartMotion(*motion) == 0) { // the cancel flag came first: nothing was sent
      // The result carries id 0, so the walk takes the motion out of its count, and Cancelled ends
      // the walk. running_ stays false, so Continue has nothing to wait for.
      walk_.Ended(
          {MotionOutcome::Cancelled, "", 0, false, client_.LastStatus().value_or(Status{}), 0});
      return;
    }
  } catch (...) {
    // The walk is closed before the error goes on to the caller; otherwise Active would stay true
    // with no motion running and nothing left to end it.
    walk_.End(WalkOutcome::Abandoned, Position());
    throw;
  }
  running_ = true;
}

std::int32_t PlanWalker::Position() const {
  // Before the client has any status, the plan's starting position stands in.
  const std::optional<Status> &status = client_.LastStatus();
  return status ? status->position : static_cast<std::int32_t>(walk_.plan().from);
}

} // namespace fqclient
