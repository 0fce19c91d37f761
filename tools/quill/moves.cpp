// goto and move: plan from the reported position, then one motion after the other, each
// kept alive to its end; a motion that ends early ends the move where it stands.
#include "moves.h"

#include <nlohmann/json.hpp>

#include "interrupt.h"
#include "plan_walk.h"
#include "report.h"
#include "text.h"

namespace quilltool {

namespace {

// When settings carry a budget, from --ms or the config, the figure stands alone. Otherwise the
// budget was computed, and the margins added to the estimate are spelled out.
std::string BudgetText(const fqclient::MotionRequest &m, const fqclient::MoveSettings &settings) {
  const std::string budget = "time budget " + std::to_string(m.durationMs) + " ms";
  if (settings.budgetMs) return budget;
  return budget + " (estimate + " + std::to_string(fqclient::kBudgetMarginPercent) + "% + " +
         std::to_string(fqclient::kBudgetMarginMs) + " ms)";
}

// The position is expected from the origin, as RunPlan passes it; MotionResultJson, printed for
// each motion of the same run, gives the controller's own count instead.
std::string ArrivedJson(bool reached, std::int64_t position) {
  const nlohmann::ordered_json j = {
      {"event", "move"}, {"reached", reached}, {"position", position}};
  return j.dump();
}

// Words for a person only: with --json the line is dropped, and the caller prints an object of its
// own where the event has one.
void Say(const OutputStyle &style, const std::string &text) {
  if (!style.json) Print(text);
}

// The motions one after the other, each shown as it starts and ends; the walk's end in words.
int RunPlan(Connection &connection, const OutputStyle &style, const fqclient::MovePlan &plan,
            Recorder &recorder) {
  const std::optional<fqclient::Units> &units = connection.units();
  const std::size_t count = plan.motions.size();
  fqclient::WalkEvents events;
  // Both callbacks hold locals of this function by reference, so they may run only while WalkPlan
  // below is running.
  events.motionStarting = [&](std::size_t index, const fqclient::MotionRequest &m) {
    if (count > 1) Say(style, PlanStepText(index, count, m));
  };
  events.motionEnded = [&](std::size_t, const fqclient::MotionResult &r) {
    if (r.id == 0) return; // interrupted before it went out: nothing to say
    recorder.Mark(r.reason, connection.clock().NowMs());
    if (style.tty && !style.json) PrintInPlace("");
    Print(style.json ? MotionResultJson(r) : ResultText(r));
  };
  // Walk positions are in the controller's count. With the origin at 200, a walk ending at 1200 is
  // shown as 1000.
  const fqclient::WalkResult walk = fqclient::WalkPlan(connection.client(), plan, events);
  const std::int64_t at = walk.position - plan.origin;
  // Noted before the outcomes part ways, so an interrupted or short walk leaves its note as well
  // as one that arrived.
  connection.Note(OutcomeNote(walk, plan.origin));
  switch (walk.outcome) {
    case fqclient::WalkOutcome::Arrived:
    case fqclient::WalkOutcome::Missed: {
      // Missed shares the wording and the JSON of Arrived but must not exit 0: the position
      // reported at the end is not the target.
      const bool reached = walk.outcome == fqclient::WalkOutcome::Arrived;
      Say(style, (reached ? "at " : "not at the target: at ") + fqclient::PositionText(at, units));
      if (style.json) Print(ArrivedJson(reached, at));
      return reached ? kExitOk : kExitNotDone;
    }
    default:
      break;
  }
  // Only walks that ended early come here, and they must have set last. Id 0 marks a motion that
  // never went out, so there is no stop to describe, only the interrupted status.
  if (walk.last->id == 0) return kExitInterrupted;
  Say(style, "stopped short at " + fqclient::PositionText(at, units) + " of " +
                 fqclient::PositionText(plan.to - plan.origin, units));
  if (style.json) Print(ArrivedJson(false, at));
  // The last motion may count as a success by itself although the move fell short of its target,
  // so kExitOk is turned into kExitNotDone here.
  const int status = MotionExit(*walk.last);
  return status == kExitOk ? kExitNotDone : status;
}

} // namespace

// Adding half a tenth before the integer division rounds to the nearest: 1450000 us gives 15
// tenths, "1.5 s", and 1449999 gives "1.4 s". The time must not be negative, or the remainder
// would bring a minus sign of its own after the point.
std::string SecondsText(std::int64_t us) {
  const std::int64_t tenths = (us + 50000) / 100000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// 50000 us is where SecondsText starts to round up to 0.1 s; below it the text would read "about
// 0.0 s".
std::string AboutText(std::int64_t us) {
  return us < 50000 ? "under 0.1 s" : "about " + SecondsText(us);
}

// The index counts from 0 and the text from 1: index 1 of 3 reads "motion 2 of 3".
std::string PlanStepText(std::size_t index, std::size_t count, const fqclient::MotionRequest &m) {
  return "motion " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " +
         std::to_string(m.steps) + " steps, time budget " + std::to_string(m.durationMs) + " ms";
}

std::string PlanText(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings,
                     const std::optional<fqclient::Units> &units) {
  std::string text = "moving to " + fqclient::PositionText(plan.to - plan.origin, units) +
                     " from " + fqclient::PositionText(plan.from - plan.origin, units);
  // This return must stay ahead of front(), which needs at least one motion.
  if (plan.motions.empty()) return text + ": already there";
  const fqclient::MotionRequest &first = plan.motions.front();
  // A length without a sign, since the two positions before it already show which way the move
  // goes.
  const std::int64_t distance = plan.to > plan.from ? plan.to - plan.from : plan.from - plan.to;
  text += ": " + fqclient::PositionText(distance, units) + " at " +
          fqclient::RateText(first.rateHz, units);
  const std::string about = AboutText(fqclient::PlanTimeUs(plan));
  if (plan.motions.size() == 1) return text + ", " + BudgetText(first, settings) + "; " + about;
  return text + " as " + std::to_string(plan.motions.size()) +
         " motions, each ramping from 25 Hz again (one motion takes at most " +
         std::to_string(fqclient::kSteps.high) + " steps and " +
         std::to_string(fqclient::kDurationMs.high / 1000) + " s" +
         (settings.budgetMs ? ", here " + std::to_string(*settings.budgetMs) + " ms" : "") + "); " +
         about + " in all";
}

// Action_Goto builds this text for each plan, even an empty one, so the early return has to cover
// a plan without motions before front() is reached.
std::string NeedlessSplit(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings) {
  const fqclient::BudgetSplit split = fqclient::SplitByBudget(plan, settings);
  if (!split.Needless()) return "";
  const std::string fewest =
      split.fewest == 1 ? "one motion" : std::to_string(split.fewest) + " motions";
  return "at --ms " + std::to_string(settings.budgetMs.value_or(0)) + " this move takes " +
         std::to_string(split.motions) + " motions of at most " +
         std::to_string(plan.motions.front().steps) +
         " steps, each ramping from 25 Hz again; --ms " + std::to_string(split.budgetMs) +
         " does it in " + fewest + " (--split goes on with " + std::to_string(split.motions) + ")";
}

std::string PlanJson(const fqclient::MovePlan &plan) {
  nlohmann::ordered_json motions = nlohmann::ordered_json::array();
  for (const fqclient::MotionRequest &m : plan.motions) {
    motions.push_back(
        {{"direction", m.direction}, {"rate", m.rateHz}, {"steps", m.steps}, {"ms", m.durationMs}});
  }
  // The positions are from the origin, and origin lets a reader get back to the controller's
  // count. The estimate is rounded up to whole milliseconds: 1200001 us gives 1201.
  const nlohmann::ordered_json j = {{"event", "plan"},
                                    {"from", plan.from - plan.origin},
                                    {"to", plan.to - plan.origin},
                                    {"origin", plan.origin},
                                    {"estimate_ms", (fqclient::PlanTimeUs(plan) + 999) / 1000},
                                    {"motions", motions}};
  return j.dump();
}

int Action_Goto(Connection &connection, const OutputStyle &style, const MoveTarget &target,
                Recorder &recorder) {
  fqclient::Client &client = connection.client();
  client.SetCancelFlag(&Interrupt_Flag());
  // Set before the first status is awaited, so that frame is recorded too. The handler stays on
  // the client after this function returns and refers to style, recorder and connection, which
  // must outlive any later frame.
  client.events().frame = [&](std::string_view line, const fqclient::Frame &frame) {
    if (style.json) Print(fqclient::Printable(line));
    if (const fqclient::Status *s = std::get_if<fqclient::Status>(&frame)) {
      recorder.Frame(*s, connection.clock().NowMs());
    }
  };
  ShowMotion(client, style, connection.units());
  // A dry run sends nothing at all: the controller's own status frames (every 100 ms) say
  // where it is.
  const fqclient::Status now = target.dryRun ? client.WaitStatus() : client.RequestStatus();
  // The plan starts from the reported position, which a running motion would already have left
  // behind.
  if (now.Moving()) {
    Print("refused: motion " + std::to_string(now.motion) + " is running; nothing sent");
    return kExitNotDone;
  }
  fqclient::MovePlan plan;
  try {
    plan = fqclient::PlanFrom(now, target.steps, target.relative, target.settings);
  } catch (const fqclient::PlanRefused &e) {
    Print(std::string("refused: ") + e.what() + "; nothing sent");
    return kExitNotDone;
  }
  // Noted ahead of the budget check, so a plan refused for its needless split is still on record.
  connection.Note(nlohmann::ordered_json::parse(PlanJson(plan)));
  // Only a budget the user typed is refused; one from the config, or a split accepted with
  // --split, goes ahead.
  if (const std::string needless = NeedlessSplit(plan, target.settings);
      target.budgetGiven && !target.split && !needless.empty()) {
    Print("refused: " + needless + "; nothing sent");
    return kExitNotDone;
  }
  Print(style.json ? PlanJson(plan) : PlanText(plan, target.settings, connection.units()));
  if (target.dryRun) {
    // Step lines appear only for several motions, because PlanText already gives a single motion
    // in full.
    for (std::size_t i = 0; i < plan.motions.size() && plan.motions.size() > 1; ++i)
      Say(style, PlanStepText(i, plan.motions.size(), plan.motions[i]));
    Say(style, "dry run: nothing sent");
    return kExitOk;
  }
  return RunPlan(connection, style, plan, recorder);
}

} // namespace quilltool
