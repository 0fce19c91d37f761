// quill batch --check: a batch file followed on paper from the controller's reported state.
//
// Every line is read as the batch run reads it (the same command table, units and line
// grammar); goto and move are planned as they would be, a RUN or LOAD is followed step by
// step against the travel limit and its time budget, zero and limit change the state as the
// controller would. Nothing is sent but the STATUS that gives the start.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "batch_file.h"
#include "command_table.h"
#include "console.h"
#include "line_grammar.h"
#include "moves.h"
#include "planning.h"
#include "report.h"
#include "text.h"

namespace quilltool {

namespace {

// Follows a batch file on paper: the controller is asked for its state once, then the lines change
// a copy of it and the verdicts are printed. Console_CheckBatch reads the file and hands the lines
// that have words to Paper::Line, which looks the first word up in the command table or passes a
// line in capitals to Typed. Both paths meet in Follow for motions and in Limit; goto and move are
// planned in Walk. An Outcome carries the verdict back, while position, origin, limit, mode and
// last id stay in Paper, so lines must go through it in file order.
struct Outcome {
  std::string problem; // why the line would fail; empty if it would not
  std::int64_t us = 0; // its estimate
  std::string note;    // what a person should know about it
  bool ends = false;   // the file ends after it (quit)
};

// Takes off leading blanks alone; its callers pass text that WithoutComment has already cut at the
// end. The npos case is apart because substr would throw on it.
std::string Trimmed(const std::string &text) {
  const std::size_t from = text.find_first_not_of(" \t");
  return from == std::string::npos ? "" : text.substr(from);
}

Outcome Fails(const std::string &why) {
  Outcome outcome;
  outcome.problem = why;
  return outcome;
}

// state_ starts as a copy of the reported status and is the one member that changes from line to
// line. The connection is read in the constructor and not kept, so following a line cannot send.
class Paper {
 public:
  Paper(const fqclient::Status &start, Connection &connection)
      : state_(start), units_(connection.units()), moves_(connection.moves()) {}

  Outcome Line(const std::string &text);
  const fqclient::Status &state() const { return state_; }

 private:
  Outcome Command(const CommandRow &row, const Invocation &args);
  Outcome Typed(const std::string &line);
  Outcome Follow(const fqclient::MotionRequest &request);
  Outcome Walk(const Invocation &args, bool relative);
  Outcome Limit(std::int64_t limit);

  fqclient::Status state_;
  std::optional<fqclient::Units> units_;
  fqclient::MoveSettings moves_;
};

// words[0] is read without a check, so the text must hold a word outside its comment;
// Console_CheckBatch skips lines that do not. The table is asked first, and a word of A to Z alone
// is taken as a controller line only when no row has it.
Outcome Paper::Line(const std::string &text) {
  const std::vector<std::string> words = fqclient::Words(WithoutComment(text));
  if (const CommandRow *row = FindConsoleCommand(words[0])) {
    try {
      const Invocation args = ReadArgs(*row, {words.begin() + 1, words.end()}, units_);
      // quill picks a fresh id for each line the controller consumes one for
      if (row->send != nullptr || row->word == "run" || row->word == "load") ++state_.last;
      return Command(*row, args);
    } catch (const UsageError &e) {
      return Fails(e.synopsisOnly() ? "usage: " + Synopsis(*row)
                                    : std::string("refused: ") + e.what());
    } catch (const fqclient::Error &e) {
      return Fails(e.what());
    }
  }
  if (!words[0].empty() &&
      std::ranges::all_of(words[0], [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Typed(Trimmed(WithoutComment(text)));
  }
  return Fails("unknown command '" + words[0] + "'; help lists them");
}

// Words that leave the followed state alone, such as hello and status, fall through to the empty
// Outcome at the end: no problem, no time.
Outcome Paper::Command(const CommandRow &row, const Invocation &args) {
  const std::string &word = row.word;
  if (word == "goto" || word == "move") return Walk(args, word == "move");
  if (word == "run" || word == "load") {
    const fqclient::MotionRequest request{
        word == "load" ? fqclient::MotionKind::Load : fqclient::MotionKind::Run, args.numbers[0],
        args.numbers[1], args.numbers[2], args.numbers[3]};
    // Values are checked before Follow moves the position; what this throws becomes the line's
    // failure in Line.
    fqclient::ValidateMotion(request);
    return Follow(request);
  }
  // Estimates are in microseconds, so wait 500 adds 500000.
  if (word == "wait") return {"", args.numbers[0] * 1000, "", false};
  if (word == "zero") {
    state_.origin = state_.position;
    return {"", 0, "the origin here", false};
  }
  if (word == "limit") return Limit(args.numbers[0]);
  if (word == "pause") {
    // The check asks its own standard input, so the answer holds for a run started the same way.
    if (isatty(STDIN_FILENO) == 0) return Fails("refused: pause: the input is not a terminal");
    return {"", 0, "waits for Enter", false};
  }
  if (word == "button") return {"", 0, "the button: not followed here", false};
  if (word == "jog") return Fails("refused: jog: it is for the console on a terminal");
  // The last field ends the loop in Console_CheckBatch: lines after a quit are neither followed
  // nor counted.
  if (word == "quit" || word == "exit") return {"", 0, "the file ends here", true};
  if (word == "release") state_.mode = fqclient::Mode::Released;
  if (word == "stop" && state_.mode == fqclient::Mode::Released) state_.mode = fqclient::Mode::Hold;
  return {};
}

// A line in capitals, read as the controller reads it: a refusal whatever the state is a
// failure of the line; a start, ZERO and LIMIT are followed like the commands.
Outcome Paper::Typed(const std::string &line) {
  const fqclient::ParsedLine parsed = fqclient::ParseLine(line);
  if (parsed.kind == fqclient::ParsedLine::Kind::Refused) {
    return Fails("refused: " + line + ": " + ReasonText("BAD_COMMAND") + " (" + parsed.cause + ")");
  }
  if (parsed.kind != fqclient::ParsedLine::Kind::Command) return {};
  if (const std::optional<std::uint32_t> id = fqclient::ReadLineId(line);
      id && parsed.rule->command != fqclient::Command::Stop) {
    // Ids must rise: with the last at 7, a typed 7 is refused, while 8 is taken and becomes the
    // last. STOP does not come through here.
    if (*id <= state_.last) {
      return Fails("refused: " + line + ": " + ReasonText("STALE_ID") + " (id " +
                   std::to_string(*id) + " is not above " + std::to_string(state_.last) +
                   ", the last id by then)");
    }
    state_.last = *id;
  }
  if (const std::optional<fqclient::TypedMotion> motion = fqclient::ReadMotionLine(line)) {
    return Follow(motion->request);
  }
  // The line parsed as a command that starts a motion, yet ReadMotionLine gave no motion for it,
  // so it is reported as a value out of range.
  if (parsed.rule->startsMotion) {
    return Fails("refused: " + line + ": " + ReasonText("BAD_COMMAND") + " (a value out of range)");
  }
  if (parsed.rule->command == fqclient::Command::Zero) {
    state_.origin = state_.position;
    return {"", 0, "the origin here", false};
  }
  if (parsed.rule->command == fqclient::Command::Limit) return Limit(parsed.numbers.at(1));
  return {};
}

// The plan starts from the state the lines before have left. A refusal is thrown before the state
// is touched, so the next line goes on from the same position.
Outcome Paper::Walk(const Invocation &args, bool relative) {
  try {
    const fqclient::MovePlan plan = fqclient::PlanFrom(state_, args.steps, relative, moves_);
    // One id for each planned motion: a goto cut into 3 motions takes the last id from 7 to 10.
    state_.last += static_cast<std::uint32_t>(plan.motions.size());
    state_.position = static_cast<std::int32_t>(plan.to);
    state_.mode = fqclient::Mode::Hold;
    const std::size_t count = plan.motions.size();
    return {"", fqclient::PlanTimeUs(plan),
            count > 1 ? std::to_string(count) + " motions" : std::string(), false};
  } catch (const fqclient::PlanRefused &e) {
    return Fails(std::string("refused: ") + e.what());
  }
}

// Step by step as the controller would go: its time budget may end it first, the travel
// limit ends it there.
Outcome Paper::Follow(const fqclient::MotionRequest &m) {
  // Steps left in the direction of travel. At position 1500 with a limit of 2000 there are 500
  // forwards and 3500 backwards.
  const std::int64_t room =
      m.direction > 0 ? state_.limit - state_.position : state_.position + state_.limit;
  if (room <= 0) return Fails("refused: TRAVEL_LIMIT: the axis stands on the travel limit");
  // The steps the time budget lets the motion make. Fewer than asked means an end on the budget;
  // more than room means an end on the travel limit; exactly room reaches the limit and still
  // passes.
  const std::int64_t made = fqclient::StepsWithin(m.rateHz, m.steps, m.durationMs);
  Outcome outcome{"", fqclient::MotionTimeUs(m.rateHz, std::min(made, room)), "", false};
  if (made < m.steps) {
    outcome.us = m.durationMs * 1000;
    outcome.note = "ends on its time budget (TIME_LIMIT) after about " + std::to_string(made) +
                   " of " + std::to_string(m.steps) + " steps";
  }
  if (made > room) {
    // The axis is left standing on the limit, so a following motion outwards has no room and is
    // refused, while one back inwards is followed.
    state_.position = static_cast<std::int32_t>(state_.position + m.direction * room);
    outcome.problem = "would end on the travel limit (TRAVEL_LIMIT) at " +
                      fqclient::PositionText(fqclient::FromOrigin(state_), units_);
    return outcome;
  }
  state_.position = static_cast<std::int32_t>(state_.position + m.direction * made);
  state_.mode = fqclient::Mode::Hold;
  return outcome;
}

// The limit lies evenly around the controller's own 0, so the origin plays no part. At position
// 1500 a limit of 1500 is taken and 1499 refused, with the old limit kept.
Outcome Paper::Limit(std::int64_t limit) {
  fqclient::ValidateLimit(limit);
  if (state_.position > limit || state_.position < -limit) {
    return Fails("refused: limit " + std::to_string(limit) + ": the controller's position " +
                 std::to_string(state_.position) + " would lie outside it");
  }
  state_.limit = static_cast<std::int32_t>(limit);
  return {};
}

// "moves.txt:4", and its pass through the repeats around it apart.
std::string Where(const std::string &path, const BatchLine &line) {
  return path + ":" + std::to_string(line.number);
}

std::string Pass(const BatchLine &line) {
  return line.pass.empty() ? "" : "  (" + line.pass + ")";
}

// Text longer than the width is kept whole: it pushes the columns after it along rather than being
// cut.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

} // namespace

int Console_CheckBatch(Connection &connection, const std::string &path) {
  std::vector<BatchLine> lines;
  try {
    // The file is read before the status is asked for, so one that cannot be unrolled ends here
    // with nothing sent by this function.
    lines = BatchFile_Read(path);
  } catch (const BatchFileError &e) {
    std::fprintf(stderr, "quill: %s (nothing was run)\n", e.what());
    return kExitUsage;
  }
  const std::optional<fqclient::Units> &units = connection.units();
  const fqclient::Status start = connection.client().RequestStatus();
  Print("checking " + path + " from position " +
        fqclient::PositionText(fqclient::FromOrigin(start), units) + " (origin " +
        std::to_string(start.origin) + ", travel limit " + std::to_string(start.limit) +
        ", last id " + std::to_string(start.last) + ")" +
        (start.Moving() ? "; a motion runs now: the first line would wait for its end" : ""));
  Paper paper(start, connection);
  std::int64_t totalUs = 0;
  int failing = 0;
  int counted = 0;
  for (const BatchLine &line : lines) {
    if (fqclient::Words(WithoutComment(line.text)).empty()) continue;
    ++counted;
    const Outcome outcome = paper.Line(line.text);
    totalUs += outcome.us;
    // A failing line does not end the check: the next one is followed from the state this one
    // left, and the time of a motion that ran onto the travel limit is already in the total.
    if (!outcome.problem.empty()) {
      ++failing;
      Print(Where(path, line) + ": " + outcome.problem + Pass(line));
      continue;
    }
    const std::string at = fqclient::PositionText(fqclient::FromOrigin(paper.state()), units);
    // The 5 holds the colon and a line number of up to four digits.
    Print(Padded(Where(path, line), path.size() + 5) + "  " +
          Padded(Trimmed(WithoutComment(line.text)), 24) + "  " +
          Padded(outcome.us > 0 ? SecondsText(outcome.us) : "-", 7) + "  at " + at +
          (outcome.note.empty() ? "" : "; " + outcome.note) + Pass(line));
    if (outcome.ends) break;
  }
  Print(path + ": " + std::to_string(counted) + (counted == 1 ? " line" : " lines") + ", " +
        AboutText(totalUs) + " in all (motions and waits; pauses not counted), ends at " +
        fqclient::PositionText(fqclient::FromOrigin(paper.state()), units) +
        "; nothing was sent but STATUS");
  if (failing == 0) return kExitOk;
  Print(path + ": " + std::to_string(failing) + (failing == 1 ? " line" : " lines") +
        " would fail");
  return kExitNotDone;
}

} // namespace quilltool
