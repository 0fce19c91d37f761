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

std::string BudgetText(const fqclient::MotionRequest &m, const fqclient::MoveSettings &settings) {
  const std::string budget = "time budget " + std::to_string(m.durationMs) + " ms";
  if (settings.budgetMs) return budget;
  return budget + " (estimate + " + std::to_string(fqclient::kBudgetMarginPercent) + "% + " +
         std::to_string(fqclient::kBudgetMarginMs) + " ms)";
}

std::string PlanJson(const fqclient::MovePlan &plan) {
  nlohmann::ordered_json motions = nlohmann::ordered_json::array();
  for (const fqclient::MotionRequest &m : plan.motions) {
    motions.push_back(
        {{"direction", m.direction}, {"rate", m.rateHz}, {"steps", m.steps}, {"ms", m.durationMs}});
  }
  const nlohmann::ordered_json j = {
      {"event", "plan"}, {"from", plan.from}, {"to", plan.to}, {"motions", motions}};
  return j.dump();
}

std::string ArrivedJson(bool reached, std::int32_t position) {
  const nlohmann::ordered_json j = {
      {"event", "move"}, {"reached", reached}, {"position", position}};
  return j.dump();
}

void Say(const OutputStyle &style, const std::string &text) {
  if (!style.json) Print(text);
}

// The motions one after the other, each shown as it starts and ends; the walk's end in words.
int RunPlan(Connection &connection, const OutputStyle &style, const fqclient::MovePlan &plan) {
  const std::optional<fqclient::Units> &units = connection.units();
  const std::size_t count = plan.motions.size();
  fqclient::WalkEvents events;
  events.motionStarting = [&](std::size_t index, const fqclient::MotionRequest &m) {
    if (count > 1) Say(style, PlanStepText(index, count, m));
  };
  events.motionEnded = [&](std::size_t, const fqclient::MotionResult &r) {
    if (r.id == 0) return; // interrupted before it went out: nothing to say
    if (style.tty && !style.json) PrintInPlace("");
    Print(style.json ? MotionResultJson(r) : ResultText(r));
  };
  const fqclient::WalkResult walk = fqclient::WalkPlan(connection.client(), plan, events);
  const std::int32_t at = walk.position;
  switch (walk.outcome) {
    case fqclient::WalkOutcome::Arrived:
    case fqclient::WalkOutcome::Missed: {
      const bool reached = walk.outcome == fqclient::WalkOutcome::Arrived;
      Say(style, (reached ? "at " : "not at the target: at ") + fqclient::PositionText(at, units));
      if (style.json) Print(ArrivedJson(reached, at));
      return reached ? kExitOk : kExitNotDone;
    }
    default:
      break;
  }
  if (walk.last->id == 0) return kExitInterrupted;
  Say(style, "stopped short at " + fqclient::PositionText(at, units) + " of " +
                 fqclient::PositionText(plan.to, units));
  if (style.json) Print(ArrivedJson(false, at));
  const int status = MotionExit(*walk.last);
  return status == kExitOk ? kExitNotDone : status;
}

} // namespace

std::string PlanStepText(std::size_t index, std::size_t count, const fqclient::MotionRequest &m) {
  return "motion " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " +
         std::to_string(m.steps) + " steps, time budget " + std::to_string(m.durationMs) + " ms";
}

std::string PlanText(const fqclient::MovePlan &plan, const fqclient::MoveSettings &settings,
                     const std::optional<fqclient::Units> &units) {
  std::string text = "moving to " + fqclient::PositionText(plan.to, units) + " from " +
                     fqclient::PositionText(plan.from, units);
  if (plan.motions.empty()) return text + ": already there";
  const fqclient::MotionRequest &first = plan.motions.front();
  const std::int64_t distance = plan.to > plan.from ? plan.to - plan.from : plan.from - plan.to;
  text += ": " + fqclient::PositionText(distance, std::nullopt) + " at " +
          std::to_string(first.rateHz) + " Hz";
  if (plan.motions.size() == 1) return text + ", " + BudgetText(first, settings);
  return text + " as " + std::to_string(plan.motions.size()) +
         " motions, each ramping from 25 Hz again (one motion takes at most " +
         std::to_string(fqclient::kSteps.high) + " steps and " +
         std::to_string(fqclient::kDurationMs.high / 1000) + " s" +
         (settings.budgetMs ? ", here " + std::to_string(*settings.budgetMs) + " ms" : "") + ")";
}

int Action_Goto(Connection &connection, const OutputStyle &style, const MoveTarget &target) {
  fqclient::Client &client = connection.client();
  client.SetCancelFlag(&Interrupt_Flag());
  if (style.json) {
    client.events().frame = [](std::string_view line, const fqclient::Frame &) {
      Print(fqclient::Printable(line));
    };
  }
  ShowMotion(client, style);
  const fqclient::Status now = client.RequestStatus();
  if (now.Moving()) {
    Print("refused: motion " + std::to_string(now.motion) + " is running; nothing sent");
    return kExitNotDone;
  }
  fqclient::MovePlan plan;
  try {
    plan = target.relative
               ? fqclient::PlanMove(now.position, now.limit, target.steps, target.settings)
               : fqclient::PlanGoto(now.position, now.limit, target.steps, target.settings);
  } catch (const fqclient::PlanRefused &e) {
    Print(std::string("refused: ") + e.what() + "; nothing sent");
    return kExitNotDone;
  }
  Print(style.json ? PlanJson(plan) : PlanText(plan, target.settings, connection.units()));
  return RunPlan(connection, style, plan);
}

} // namespace quilltool
