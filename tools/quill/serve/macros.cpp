// A macro read, checked and walked line by line on its axis's thread.
#include "macros.h"

#include <algorithm>
#include <array>

#include "command_table.h"
#include "errors.h"
#include "text.h"

namespace quilltool::serve {

namespace {

// What a macro's line may be besides the controller's commands (the rows that send one):
// the rest needs a person at a terminal (pause, jog), or the simulator's button.
constexpr std::array<std::string_view, 5> kMacroWords{"goto", "move", "run", "load", "wait"};

// The comment is cut before the split, so a line holding only a comment gives no words. Macro_Read
// leaves such lines out, which is what lets NotForMacros and StartLine use words[0] unchecked.
std::vector<std::string> LineWords(const BatchLine &line) {
  return fqclient::Words(WithoutComment(line.text));
}

// "line 3" and its pass through the repeats around it.
std::string LineName(const BatchLine &line) {
  return "line " + std::to_string(line.number) + (line.pass.empty() ? "" : " (" + line.pass + ")");
}

// Why this line is not one a macro runs; empty if it is.
std::string NotForMacros(const BatchLine &line) {
  const std::vector<std::string> words = LineWords(line);
  const CommandRow *row = FindConsoleCommand(words[0]);
  // Only letters A to Z count here: an unknown RUN gets this advice, an unknown RUN2 the plain
  // message below.
  if (row == nullptr && std::ranges::all_of(words[0], [](char c) { return c >= 'A' && c <= 'Z'; }))
    return "a line in capitals is not run from a macro: use its command (run, zero, ...)";
  if (row == nullptr) return "unknown command '" + words[0] + "'";
  // StartLine treats what is neither a sending row, wait, goto nor move as a run or load, so a new
  // word let through here needs its own branch there.
  if (row->send == nullptr && std::ranges::find(kMacroWords, row->word) == kMacroWords.end())
    return row->word + " is not run from a macro";
  return "";
}

} // namespace

Macro Macro_Read(const std::string &configPath, const MacroText &text) {
  Macro macro{text.name, {}};
  try {
    for (BatchLine &line : BatchFile_ReadText("macro " + text.name, text.text)) {
      if (!LineWords(line).empty()) macro.lines.push_back(std::move(line));
    }
  } catch (const BatchFileError &e) {
    // Points at the macro's line in the config; the reader's own message follows it.
    throw ConfigError(configPath + ":" + std::to_string(text.line) + ": " + e.what());
  }
  if (macro.lines.empty())
    throw ConfigError(configPath + ":" + std::to_string(text.line) + ": macro " + text.name +
                      " has no lines");
  return macro;
}

std::optional<std::string> Macro_Refusal(Connection &connection, const fqclient::Status &start,
                                         const Macro &macro) {
  for (const BatchLine &line : macro.lines) {
    if (const std::string why = NotForMacros(line); !why.empty())
      return LineName(line) + ": " + why;
  }
  if (const std::optional<BatchFailure> failure =
          Batch_FirstFailure(connection, start, macro.lines)) {
    return LineName(macro.lines[failure->index]) + ": " + failure->why;
  }
  return std::nullopt;
}

std::string_view MacroOutcomeName(MacroOutcome outcome) {
  switch (outcome) {
    case MacroOutcome::Running:
      return "running";
    case MacroOutcome::Done:
      return "done";
    case MacroOutcome::Failed:
      return "failed";
    case MacroOutcome::Cancelled:
      return "cancelled";
  }
  return "?";
}

// The connection and the macro are held by reference and must outlive the run; the two callbacks
// are owned.
MacroRun::MacroRun(Connection &connection, const Macro &macro, std::function<bool()> gate,
                   std::function<void(std::size_t)> onLine)
    : connection_(connection), macro_(macro), gate_(std::move(gate)), onLine_(std::move(onLine)) {}

// Each pass finishes the line that has begun, ends the macro, or begins a line. A command that
// needs no waiting is over by the next pass, so several can run in one call; a motion or wait
// returns to the caller, who must call again.
void MacroRun::Continue() {
  while (Active()) {
    if (started_) {
      // Waiting may itself end the macro, so Active is asked again before index_ moves on. That
      // keeps line() on the line it ended on.
      if (Waiting() || !Active()) return;
      started_ = false;
      ++index_;
      continue;
    }
    if (index_ == macro_.lines.size()) {
      End(MacroOutcome::Done, "");
      return;
    }
    // Asked after the end check, so a macro whose last line is over is done even if its holder has
    // just gone.
    if (!gate_()) {
      End(MacroOutcome::Cancelled, "its page no longer vouches for it");
      return;
    }
    try {
      StartLine();
    } catch (const fqclient::TransportError &) {
      // The outcome stays Running here; the caller that catches the lost line has to settle the
      // run.
      throw;
    } catch (const std::exception &e) {
      // The walker may already exist if its Start threw.
      walk_.reset();
      End(MacroOutcome::Failed, LineName(macro_.lines[index_]) + ": " + e.what());
    }
  }
}

// Whether the line that runs goes on (a motion, a wait); false once it is over.
bool MacroRun::Waiting() {
  if (walk_) {
    walk_->Continue();
    if (walk_->Active()) return true;
    // Copied out, because the reset destroys the walker that holds it.
    const fqclient::WalkResult result = *walk_->Result();
    walk_.reset();
    EndLine(result);
    return false;
  }
  if (waitUntilMs_ >= 0) {
    // The gate comes before the clock: a holder that lapses just as the wait runs out still
    // cancels the macro.
    if (!gate_()) {
      End(MacroOutcome::Cancelled, "its page no longer vouches for it");
      return false;
    }
    // A wait of 500 begun at 12000 goes on at 12499 and is over at 12500.
    if (connection_.clock().NowMs() < waitUntilMs_) return true;
    waitUntilMs_ = -1;
  }
  return false;
}

void MacroRun::StartLine() {
  const BatchLine &line = macro_.lines[index_];
  const std::vector<std::string> words = LineWords(line);
  const CommandRow &row = *FindConsoleCommand(words[0]);
  const Invocation args = ReadArgs(row, {words.begin() + 1, words.end()}, connection_.units());
  fqclient::Client &client = connection_.client();
  started_ = true;
  // Cleared for each line, so that a goto after a run is not let off for ending on a budget.
  budgetEnds_ = false;
  onLine_(index_);
  if (row.send != nullptr) {
    // A command is over once its result is back: it leaves no walker and no wait, so Waiting
    // returns false on the next pass.
    const fqclient::CommandResult result = row.send(client, args);
    if (!result.accepted) End(MacroOutcome::Failed, LineName(line) + ": refused: " + result.reason);
    return;
  }
  if (row.word == "wait") {
    waitUntilMs_ = connection_.clock().NowMs() + args.numbers[0];
    return;
  }
  const fqclient::Status now = client.LastStatus().value_or(fqclient::Status{});
  fqclient::MovePlan plan;
  if (row.word == "goto" || row.word == "move") {
    plan = fqclient::PlanFrom(now, args.steps, row.word == "move", connection_.moves());
  } else { // run, load: one motion as asked, which its step or its time budget ends
    const fqclient::MotionRequest motion{
        row.word == "load" ? fqclient::MotionKind::Load : fqclient::MotionKind::Run,
        args.numbers[0], args.numbers[1], args.numbers[2], args.numbers[3]};
    fqclient::ValidateMotion(motion);
    // The target is where the full step count would lead: from 100, direction -1 and 40 steps give
    // 60. Ending short of it on a budget is accepted in EndLine.
    plan = {now.position, now.position + motion.direction * motion.steps, now.origin, {motion}};
    budgetEnds_ = true;
  }
  walk_.emplace(client, std::move(plan));
  // Set before Start, so the walk is under the holder's gate from its first motion.
  walk_->SetContinueGate(gate_);
  walk_->Start();
}

// A goto or move must arrive; a run or load may end on either of its budgets.
void MacroRun::EndLine(const fqclient::WalkResult &result) {
  const BatchLine &line = macro_.lines[index_];
  if (result.outcome == fqclient::WalkOutcome::Arrived) return;
  // Returning without End leaves the macro Running, and Continue goes on to the next line.
  if (budgetEnds_ && result.last && fqclient::EndedOnBudget(*result.last)) return;
  const std::string word = result.last ? " (" + result.last->reason + ")" : "";
  const std::string what = std::string(fqclient::OutcomeName(result.outcome)) + word + " at " +
                           std::to_string(result.position);
  End(result.outcome == fqclient::WalkOutcome::Cancelled ? MacroOutcome::Cancelled
                                                         : MacroOutcome::Failed,
      LineName(line) + ": " + what);
}

void MacroRun::Stop() {
  // A macro that has ended keeps its first outcome and reason.
  if (!Active()) return;
  if (walk_) {
    walk_->Stop();
    walk_.reset();
  } else if (connection_.client().MotionActive()) {
    // With no walker, a motion can still be active in the client, and it is stopped too.
    connection_.client().Stop();
  }
  End(MacroOutcome::Cancelled, "STOP");
}

// index_ is left alone, so line() still tells where the macro ended.
void MacroRun::End(MacroOutcome outcome, const std::string &why) {
  outcome_ = outcome;
  why_ = why;
  waitUntilMs_ = -1;
}

} // namespace quilltool::serve
