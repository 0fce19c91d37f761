// The table of quill's commands, their one-shot handlers, and the command line built from it.
#include "command_table.h"

#include <algorithm>

#include "batch_file.h"
#include "cli.h"
#include "console.h"
#include "exit_status.h"
#include "interrupt.h"
#include "motion_plot.h"
#include "moves.h"
#include "numbers.h"
#include "planning.h"
#include "version.h"

namespace quilltool {

namespace {

using fqclient::MotionKind;

// Holds one table of commands that feeds the shell's command line, the console and the batch
// check. Commands_AddTo makes a subcommand of the rows with a one-shot handler and notes which was
// chosen; the console side finds its rows through FindConsoleCommand and reads their words with
// ReadArgs. A one-shot handler checks what it can first, then calls OneShot::Connect, which opens
// the connection on first use, and hands over to an Action or Console function whose exit status
// it returns. Handlers that keep records pass that status through Finished.
constexpr std::int64_t kDefaultRateHz = 800;

constexpr const char kRateNote[] =
    "RATE is the rate of the step interval, counted from the falling edge of each pulse: a\n"
    "pulse period is 1/RATE plus the pulse width (at least 10 us, 11 us on the virtual\n"
    "board), so 800 Hz gives about 792 pulses a second and 2000 Hz about 1953. STEPS is\n"
    "exact. The motion ramps from 25 Hz, +1 Hz per ms, to RATE.\n";

// One wording for the option converter, the argument callback and ReadArgs. The lowest value named
// is -2147483647, so the range is the same on both sides of 0.
std::string NotANumber(const std::string &text) {
  return "\"" + text +
         "\" is not a decimal number (an optional sign and digits, -2147483647..2147483647)";
}

// ---- The one-shot handlers: values checked first, then the line opened ----

fqclient::MotionRequest MotionOf(MotionKind kind, const Invocation &args) {
  // The indices follow the order of MotionParams; a parameter moved there has to move here and in
  // the batch check's Paper::Command too.
  return {kind, args.numbers[0], args.numbers[1], args.numbers[2], args.numbers[3]};
}

// What was asked, for a plot's title: "quill goto 12.5mm".
std::string Asked(const Invocation &args) {
  // Uses the words as typed rather than the values read from them, so a title keeps 12.5mm and
  // does not show steps.
  std::string text = "quill " + args.word;
  for (const std::string &word : args.words)
    text += " " + word;
  return text;
}

// The records drawn and closed after the command; one that fails is said, and turns a
// success into exit 6 (the run itself is over by then: nothing is sent again).
int Finished(Recorder &recorder, const std::string &title, int status) {
  const std::string failure = recorder.Finish(title);
  if (failure.empty()) return status;
  EndInPlace();
  std::fprintf(stderr, "quill: %s\n", failure.c_str());
  return status == kExitOk ? kExitFile : status;
}

// The order matters: the motion is validated and the recorder built before Connect, so an error in
// either leaves the controller untouched. The records are finished after the motion, when its
// status is known.
int RunMotion(OneShot &run, MotionKind kind) {
  const fqclient::MotionRequest request = MotionOf(kind, run.args);
  fqclient::ValidateMotion(request);
  Recorder recorder(run.options.records, run.device.units);
  const int status = Action_Move(run.Connect(), run.style, request, recorder);
  return Finished(recorder, Asked(run.args), status);
}

int OneShotRun(OneShot &run) {
  return RunMotion(run, MotionKind::Run);
}

int OneShotLoad(OneShot &run) {
  return RunMotion(run, MotionKind::Load);
}

int OneShotHello(OneShot &run) {
  return Action_Hello(run.Connect(), run.style);
}

int OneShotStatus(OneShot &run) {
  return Action_Status(run.Connect(), run.style);
}

int OneShotWatch(OneShot &run) {
  Recorder recorder(run.options.records, run.device.units);
  // The watch runs while the arguments are evaluated, so it is over before Finished closes the
  // records.
  return Finished(recorder, Asked(run.args), Action_Watch(run.Connect(), run.style, recorder));
}

int OneShotList(OneShot &run) {
  return Action_List(run.style);
}

// limit has a value to check, so it gets a handler of its own that validates before the connection
// is opened; stop, release and zero go straight to OneShot_Command.
int OneShotLimit(OneShot &run) {
  fqclient::ValidateLimit(run.args.numbers[0]);
  return OneShot_Command(run);
}

// The unnamed Invocation is there so that the four senders share the signature of a row's send. A
// row with a send also counts as one that uses up an id when the batch check follows it.
fqclient::CommandResult SendStop(fqclient::Client &c, const Invocation &) {
  return c.Stop();
}

fqclient::CommandResult SendRelease(fqclient::Client &c, const Invocation &) {
  return c.Release();
}

fqclient::CommandResult SendZero(fqclient::Client &c, const Invocation &) {
  return c.Zero();
}

fqclient::CommandResult SendLimit(fqclient::Client &c, const Invocation &args) {
  return c.Limit(args.numbers[0]);
}

// goto and move: the options before the config's values, before the default rate.
int Walk(OneShot &run, bool relative) {
  const MoveTarget target{relative,        run.args.steps,    run.device.moves,
                          run.budgetGiven, run.options.split, run.options.dryRun};
  // Only rate and budget are under test here, so direction and steps are filled with 1, values
  // that pass. With no budget given, the lowest allowed one stands in, so a budget that is to be
  // computed later is not refused now.
  fqclient::ValidateMotion({MotionKind::Run, 1, target.settings.rateHz, 1,
                            target.settings.budgetMs.value_or(fqclient::kDurationMs.low)});
  Recorder recorder(run.options.records, run.device.units);
  const int status = Action_Goto(run.Connect(), run.style, target, recorder);
  return Finished(recorder, Asked(run.args), status);
}

// goto and move differ in this flag alone: with false args.steps is a position from the origin,
// with true a distance.
int OneShotGoto(OneShot &run) {
  return Walk(run, false);
}

int OneShotMove(OneShot &run) {
  return Walk(run, true);
}

int OneShotBatch(OneShot &run) {
  // The check path makes no Recorder, so record options are refused before connecting instead of
  // leaving the user without the file asked for.
  if (run.options.check) {
    const RecordOptions &records = run.options.records;
    if (!records.csv.empty() || !records.plot.empty()) {
      throw fqclient::ArgumentError(
          "--check runs nothing, so --csv and --plot have nothing to keep");
    }
    return Console_CheckBatch(run.Connect(), run.args.text);
  }
  Recorder recorder(run.options.records, run.device.units);
  const int status =
      Console_RunBatch(run.Connect(), run.args.text, run.options.keepGoing, recorder);
  return Finished(recorder, Asked(run.args), status);
}

// --json is refused before Connect, so the mistake does not open a line or take control.
int OneShotConsole(OneShot &run) {
  if (run.style.json) throw fqclient::ArgumentError("console has no --json output");
  return Console_Run(run.Connect());
}

// quill's own device options given before the word (quill --port P serve) are serve's too,
// so that no controller named there is left out without a word.
int OneShotServe(OneShot &run) {
  // Works on a copy, so the options as parsed stay as they were.
  ServeOptions options = run.options.serve;
  const DeviceChoice &d = run.device;
  if (d.kind == DeviceKind::Port && !d.port.empty()) options.ports.push_back(d.port);
  // A count given to serve itself wins: 3 stays 3, and 0 becomes 1 when the simulator was chosen
  // before the word.
  if (d.kind == DeviceKind::Sim && options.sims == 0) options.sims = 1;
  if (d.kind == DeviceKind::Emulator) options.emulator = true;
  if (!run.controller.empty()) options.controllers.push_back(run.controller);
  // For the config path and the log, serve's own option goes first and the one given to quill
  // fills in when it is empty.
  if (options.configPath.empty()) options.configPath = run.configPath;
  if (options.log.empty()) options.log = d.logPath;
  // The other handlers that need interrupts get this from Connect; serve does not call Connect, so
  // it installs them itself, and before Interrupt_Fd is handed on.
  Interrupt_Install();
  return Serve_Run(options, Interrupt_Fd());
}

// ---- The one-shot's options ----

template <typename Target>
CLI::Option *NumberOption(CLI::App &command, const std::string &name, Target &value,
                          const std::string &help) {
  // value is held by reference and written during parsing, so it must outlive the parse; name is
  // copied. Target needs only to accept an int32_t by assignment.
  const auto convert = [&value, name](const std::string &text) {
    const std::optional<std::int32_t> number = fqclient::ParseNumber(text);
    if (!number) throw CLI::ValidationError(name, NotANumber(text));
    value = *number;
  };
  // The option is taken as text so that ParseNumber decides what a number is, as it does for the
  // arguments, and not CLI11's own conversion.
  return command.add_option_function<std::string>(name, convert, help)->type_name("NUMBER");
}

// Kept apart from RecordFlags because watch offers the CSV file without the plot.
void CsvOption(CLI::App &command, Options &options) {
  command
      .add_option("--csv", options.records.csv,
                  "write a row for each status frame into this file (RFC 4180, a header row: "
                  "host_time, mode, position, position in the unit, rate, current, "
                  "remaining, motion, last, reason)")
      ->type_name("FILE");
}

void RecordFlags(CLI::App &command, Options &options) {
  CsvOption(command, options);
  command
      .add_option("--plot", options.records.plot,
                  "draw position and rate over time into this file: .svg, .png or .pdf")
      ->type_name("FILE");
}

// The options goto and move share. --rate does not go through NumberOption, since it may carry a
// unit, as in 10mm/s.
void MoveOptions(CLI::App &command, Options &options) {
  command
      .add_option("--rate", options.rate,
                  "rate: Hz (800, 800Hz) or the unit per second (10mm/s), " +
                      fqclient::kRunRateHz.Text() + " Hz (default: the config's, or " +
                      std::to_string(kDefaultRateHz) + ")")
      ->type_name("RATE");
  // The type name MS set at the end replaces the NUMBER that NumberOption gives.
  NumberOption(command, "--ms", options.budgetMs,
               "each motion's time budget in ms, " + fqclient::kDurationMs.Text() +
                   " (default: the config's, or computed from the ramp with a margin of " +
                   std::to_string(fqclient::kBudgetMarginPercent) + "% + " +
                   std::to_string(fqclient::kBudgetMarginMs) + " ms)")
      ->type_name("MS");
  command.add_flag("--split", options.split,
                   "go on when --ms cuts the move into more motions than it needs (refused "
                   "otherwise, with the budget that needs the fewest)");
  command.add_flag("--dry-run", options.dryRun,
                   "print the plan and its estimate, send nothing (the position is read from "
                   "the frames the controller sends on its own)");
  RecordFlags(command, options);
}

// The record options are offered here for a real run; OneShotBatch refuses them together with
// --check.
void BatchOptions(CLI::App &command, Options &options) {
  command.add_flag("--keep-going", options.keepGoing,
                   "run on after a line that fails: one that cannot run, a refusal, a motion that "
                   "ended short (exit 1 at the end)");
  command.add_flag("--check", options.check,
                   "a dry run: read every line, check its values and follow the position "
                   "through the file against the travel limit, print the plan with each line's "
                   "estimate and the total; sends nothing but STATUS");
  RecordFlags(command, options);
}

// Gives Serve_AddOptions the signature of a row's options hook, passing on the serve part alone.
void ServeCommandOptions(CLI::App &command, Options &options) {
  Serve_AddOptions(command, options.serve);
}

// ---- The table ----

std::vector<Param> MotionParams(const std::string &rates) {
  // ReadArgs pushes the values in this order and MotionOf reads them by index: "run 1 800 400
  // 1000" gives direction 1, rate 800 Hz, 400 steps and 1000 ms.
  return {
      {"DIR", ParamKind::Number, "direction: 1 or -1"},
      {"RATE", ParamKind::Rate, "rate: Hz (800) or the unit per second (10mm/s), " + rates + " Hz"},
      {"STEPS", ParamKind::Distance,
       "step budget: steps (400) or with the unit (5mm), " + fqclient::kSteps.Text()},
      {"MS", ParamKind::Number, "time budget in ms, " + fqclient::kDurationMs.Text()}};
}

// What zero means to the positions quill shows and goto takes, said in both commands' help.
constexpr const char kOriginRule[] =
    "Positions are counted from the origin (ZERO's): what quill shows is what goto takes, so\n"
    "after zero the axis is at 0 and goto 0 comes back to it. The travel limit stays around\n"
    "the controller's own 0: from the origin the axis may go -limit-origin..limit-origin.\n";

std::string WalkDetails() {
  // Put together at run time so that the bounds quoted are those of the constants the client
  // library holds, and the text follows if they change.
  return std::string(kOriginRule) + "A move longer than one motion allows (" +
         std::to_string(fqclient::kSteps.high) + " steps, " +
         std::to_string(fqclient::kDurationMs.high / 1000) +
         " s) runs as several motions,\neach ramping from 25 Hz again, each after the one before "
         "used up its steps. The target\nmust lie within the travel limit, checked against the "
         "reported one before anything is\nsent. quill prints the plan with its estimate "
         "(\"about 1.5 s\"); --dry-run prints it and sends\nnothing. An --ms that cuts the move "
         "into more motions than it needs is refused, naming\nthe budget that needs the fewest, "
         "unless --split. Options go before --.\n";
}

// In the order quill --help and the console's help list them.
std::vector<CommandRow> BuildTable() {
  // A row without oneShot gets no subcommand, and one without console is unknown to the console
  // and the batch check. watches keeps Connect from asking for control: hello, status, watch and
  // also stop have it, so a stop goes out without taking control first. repeat and end have rows,
  // but BatchFile_Read has already unrolled them before a batch line is looked up.
  const std::string limits = fqclient::kLimitSteps.Text();
  const std::string run = fqclient::kRunRateHz.Text();
  const std::string load = fqclient::kLoadRateHz.Text();
  // Designated initialisers must keep the order in which CommandRow declares its fields; a field
  // left out keeps its default, which the code tests for, as with a null send or options.
  return {
      {.word = "hello",
       .help = "HELLO: the hello frame (ends a running motion)",
       .oneShot = OneShotHello,
       .watches = true,
       .console = &Console::Hello},
      {.word = "status",
       .help = "the controller's state, field by field",
       .oneShot = OneShotStatus,
       .watches = true,
       .console = &Console::Status},
      {.word = "run",
       .params = MotionParams(run),
       .help = "RUN with a fresh id (rate " + run + " Hz), kept alive",
       .details = kRateNote,
       .offers = "1 -1",
       .oneShot = OneShotRun,
       .options = RecordFlags,
       .console = &Console::StartRun},
      {.word = "load",
       .params = MotionParams(load),
       .help = "LOAD with a fresh id (rate " + load + " Hz), kept alive",
       .details = kRateNote,
       .offers = "1 -1",
       .oneShot = OneShotLoad,
       .options = RecordFlags,
       .console = &Console::StartLoad},
      {.word = "goto",
       .params = {{"POSITION", ParamKind::Distance,
                   "steps (1000) or with the unit (12.5mm, 90deg, 0.5rev)"}},
       .help = "go to a position from the origin: steps, or with the unit (12.5mm)",
       .details = WalkDetails(),
       .oneShot = OneShotGoto,
       .options = MoveOptions,
       .console = &Console::Goto},
      {.word = "move",
       .params = {{"DISTANCE", ParamKind::Distance,
                   "steps (-400) or with the unit (-3mm); after -- when negative"}},
       .help = "move by a distance: steps, or with the unit (-3mm)",
       .details = WalkDetails(),
       .oneShot = OneShotMove,
       .options = MoveOptions,
       .console = &Console::MoveBy},
      {.word = "stop",
       .help = "STOP: stop and hold (energises a released driver)",
       .oneShot = OneShot_Command,
       .watches = true,
       .console = &Console::Stop,
       .send = SendStop},
      {.word = "release",
       .help = "RELEASE: de-energise the driver",
       .oneShot = OneShot_Command,
       .console = &Console::Release,
       .send = SendRelease},
      {.word = "zero",
       .help = "ZERO: here becomes the origin, 0 of the positions shown and goto takes",
       .details = kOriginRule,
       .oneShot = OneShot_Command,
       .console = &Console::Zero,
       .send = SendZero},
      {.word = "limit",
       .params = {{"N", ParamKind::Distance,
                   "travel limit: steps (2000) or with the unit (25mm), " + limits + " steps"}},
       .help = "LIMIT: the travel limit, N either side of the controller's 0 (not the origin)",
       .oneShot = OneShotLimit,
       .console = &Console::Limit,
       .send = SendLimit},
      {.word = "list",
       .help = "list the serial ports: USB ids, serial number, product; marks those that look "
               "like a Nucleo's ST-LINK (what --port auto picks)",
       .oneShot = OneShotList},
      {.word = "watch",
       .help = "keep the state in view until Ctrl-C (--json: every frame)",
       .oneShot = OneShotWatch,
       .watches = true,
       .options = CsvOption},
      {.word = "batch",
       .params = {{"FILE", ParamKind::File,
                   "console lines: commands (goto 12.5mm, move -3mm, run ..., wait MS), lines "
                   "in capitals, # comments"}},
       .help = "run console lines from a file, each after the one before has ended",
       .details = "A line that cannot run, is refused or ends a motion short stops the file "
                  "there\n(FILE:LINE: says why), unless --keep-going.\n",
       .oneShot = OneShotBatch,
       .options = BatchOptions},
      {.word = "console",
       .help = "interactive: type command lines, keep motions alive, see the state",
       .oneShot = OneShotConsole},
      {.word = "serve",
       .help = "own the controllers for every client: a dashboard in the browser (prints the "
               "address, with its token, to open) and an API for programs (docs/api.md)",
       .details = "Ctrl-C or SIGTERM stops every motion, then serve (exit 0).\n",
       .oneShot = OneShotServe,
       .quillDevice = false,
       .options = ServeCommandOptions},
      {.word = "button",
       .params = {{"WORD", ParamKind::Choice, "", {"press", "release", "bounce"}}},
       .help = "fq-sim's or fq-emu's stop button, if quill started it",
       .console = &Console::Button},
      {.word = "wait",
       .params = {{"MS", ParamKind::Number, "", {}, 0}},
       .help = "batch files, piped lines: wait before the next line",
       .console = &Console::Wait},
      {.word = "pause",
       .params = {{"TEXT", ParamKind::Text, ""}},
       .help = "batch files: show TEXT, wait for Enter (refused when the input is a pipe)",
       .console = &Console::Pause},
      {.word = "repeat",
       .params = {{"N", ParamKind::Number, "", {}, 1}},
       .help = "batch files: the lines up to end, N times (repeats nest " +
               std::to_string(kMostNesting) + " deep)",
       .console = &Console::Repeat},
      {.word = "end", .help = "batch files: where a repeat ends", .console = &Console::Repeat},
      {.word = "jog",
       .help = "jog from the keyboard: arrows move while held, +/- the rate, Esc or q leaves",
       .console = &Console::Jog},
      {.word = "help", .help = "this list", .console = &Console::Help},
      {.word = "quit",
       .help = "end the console (a running motion is stopped first)",
       .console = &Console::Quit},
      {.word = "exit", .help = "the same as quit", .console = &Console::Quit},
  };
}

// A distance typed with a space before its unit ("12.5 mm") is said as such.
void CheckUnitApart(const CommandRow &row, const std::vector<std::string> &words) {
  // Looks at rows whose single parameter is a distance, and at exactly two words. "goto 12.5 mm"
  // is answered with "write 12.5mm"; a second word that is no unit falls through to the count
  // check in ReadArgs, which gives the usage.
  const bool distance = row.params.size() == 1 && row.params[0].kind == ParamKind::Distance;
  if (!distance || words.size() != 2) return;
  // "move -- -3mm" is right in a shell, where -- keeps the minus from being read as an option;
  // lines read here have no options, so the -- is named as the mistake.
  if (words[0] == "--") {
    throw UsageError("-- belongs to the shell's command line; here: " + row.word + " " + words[1],
                     false);
  }
  if (fqclient::IsUnitName(words[1]) || words[1] == "steps" || words[1] == "step") {
    throw UsageError("no space before the unit: write " + words[0] + words[1], false);
  }
}

} // namespace

const std::vector<CommandRow> &Commands() {
  // Built on the first call and not changed afterwards, so pointers and references to its rows
  // stay valid to the end of the program. FindConsoleCommand, args.row and the subcommand
  // callbacks rely on that.
  static const std::vector<CommandRow> rows = BuildTable();
  return rows;
}

// Returns null both for a word not in the table and for a row without a console method, so watch
// or serve typed in the console counts as unknown.
const CommandRow *FindConsoleCommand(std::string_view word) {
  const std::vector<CommandRow> &rows = Commands();
  const auto row = std::ranges::find_if(
      rows, [word](const CommandRow &r) { return r.word == word && r.console != nullptr; });
  return row == rows.end() ? nullptr : &*row;
}

// Built from the parameters, so usage messages cannot drift from what ReadArgs accepts: "run DIR
// RATE STEPS MS", "button press|release|bounce", "pause [TEXT]", the brackets marking what may be
// left out.
std::string Synopsis(const CommandRow &row) {
  std::string text = row.word;
  for (const Param &p : row.params) {
    std::string shown = p.kind == ParamKind::Text ? "[" + p.name + "]" : p.name;
    if (p.kind == ParamKind::Choice) {
      shown.clear();
      for (const std::string &choice : p.choices)
        shown += (shown.empty() ? "" : "|") + choice;
    }
    text += " " + shown;
  }
  return text;
}

// Turns words into values by the row's parameters, or throws a UsageError whose flag tells whether
// the usage line is the whole message. The unit check comes first, as the count check would
// otherwise answer "12.5 mm" with the bare usage. The result keeps a pointer to row, so row must
// outlive it.
Invocation ReadArgs(const CommandRow &row, const std::vector<std::string> &words,
                    const std::optional<fqclient::Units> &units) {
  CheckUnitApart(row, words);
  // A Text parameter at the end takes all the words left over, or none. For pause that makes fixed
  // 0, so a bare "pause" is valid, while other rows need exactly as many words as parameters.
  const bool rest = !row.params.empty() && row.params.back().kind == ParamKind::Text;
  const std::size_t fixed = row.params.size() - (rest ? 1 : 0);
  if (rest ? words.size() < fixed : words.size() != fixed) {
    throw UsageError("usage: " + Synopsis(row), true);
  }
  Invocation args;
  args.row = &row;
  args.word = row.word;
  args.words = words;
  // The leftover words are joined by single spaces: "pause turn the knob" gives the text "turn the
  // knob".
  for (std::size_t i = fixed; i < words.size(); ++i)
    args.text += (i == fixed ? "" : " ") + words[i];
  for (std::size_t i = 0; i < fixed; ++i) {
    const Param &p = row.params[i];
    const std::string &w = words[i];
    switch (p.kind) {
      case ParamKind::Number: {
        const std::optional<std::int32_t> n = fqclient::ParseNumber(w);
        // least is a row's own lower bound: wait takes 0 and up, repeat 1 and up. A row without
        // it, as for DIR and MS of run, leaves the range to a later check.
        if (!n || (p.least && *n < *p.least)) throw UsageError(p.name + ": " + NotANumber(w), true);
        args.numbers.push_back(*n);
        break;
      }
      case ParamKind::Distance:
      case ParamKind::Rate:
        try {
          const std::int64_t value = p.kind == ParamKind::Rate ? fqclient::ReadRate(w, units)
                                                               : fqclient::ReadDistance(w, units);
          // A distance goes into numbers as well as steps: run, load and limit read it by index,
          // goto and move through steps.
          args.numbers.push_back(value);
          if (p.kind == ParamKind::Distance) args.steps = value;
        } catch (const fqclient::ArgumentError &e) {
          // a word without a digit is not an attempt at an amount: the usage says it all
          throw UsageError(w.find_first_of("0123456789") == std::string::npos
                               ? "usage: " + Synopsis(row)
                               : std::string(e.what()),
                           w.find_first_of("0123456789") == std::string::npos);
        }
        break;
      case ParamKind::Choice:
        // Choices must match in full and in case; the usage thrown here lists them.
        if (std::ranges::find(p.choices, w) == p.choices.end()) {
          throw UsageError("usage: " + Synopsis(row), true);
        }
        args.text = w;
        break;
      case ParamKind::File:
      case ParamKind::Text:
        args.text = w;
        break;
    }
  }
  return args;
}

// Needs args.row set and its send not null, since both are used without a test; stop, release,
// zero and limit meet this. The lambda holds run and row by reference, binding the arguments to
// the one-parameter call Action_Command expects.
int OneShot_Command(OneShot &run) {
  const CommandRow &row = *run.args.row;
  return Action_Command(run.Connect(), run.style, row.word,
                        [&run, &row](fqclient::Client &c) { return row.send(c, run.args); });
}

namespace {

// The --log file's record of the command: what was typed, by which quill, on which port,
// with which config, so that a log read later says what it is a log of.
nlohmann::ordered_json CommandRecord(const OneShot &run, const Connection &connection) {
  // An ordered_json keeps the keys in the order written here, which a plain json object would
  // sort.
  nlohmann::ordered_json config = {{"path", run.configUsed}, {"controller", run.controllerUsed}};
  const DeviceChoice &d = run.device;
  // Without units the two keys are left out, while a budget that is not set is written as null.
  if (d.units) {
    config["unit"] = d.units->name;
    config["steps_per_unit"] = d.units->stepsPerUnit.Text();
  }
  config["rate_hz"] = d.moves.rateHz;
  config["time_budget_ms"] = d.moves.budgetMs ? nlohmann::ordered_json(*d.moves.budgetMs)
                                              : nlohmann::ordered_json(nullptr);
  return {{"event", "command"},
          {"command_line", run.commandLine},
          {"version", kQuillVersion},
          {"port", connection.path()},
          {"config", config}};
}

} // namespace

Connection &OneShot::Connect() {
  // Installed before the connection is opened, so a Ctrl-C during the opening already meets
  // quill's handling.
  Interrupt_Install();
  // Control and label are set first because the connection is built from device just below;
  // changed later they would not reach one already open.
  if (args.row != nullptr) {
    device.takeControl = !args.row->watches;
    device.label = "quill " + args.row->word;
  }
  // Later calls give back the same connection, and the command is noted in the log once.
  if (!connection) {
    connection.emplace(device);
    // The record names the port by connection.path(), so it can be written only when the
    // connection exists.
    connection->Note(CommandRecord(*this, *connection));
  }
  return *connection;
}

// Parsing fills run.words and run.options and sets chosen, all through references, so these must
// outlive the parse.
void Commands_AddTo(CLI::App &app, const CommandRow *&chosen, OneShot &run) {
  std::vector<std::string> &words = run.words;
  for (const CommandRow &row : Commands()) {
    if (row.oneShot == nullptr) continue;
    CLI::App *command = app.add_subcommand(row.word, row.help);
    // The callback just notes the row; the command itself is left to the caller, who can run it
    // once the whole command line has been read. The reference is to a row of the static table and
    // stays valid.
    command->callback([&chosen, &row] { chosen = &row; });
    command->footer((row.details.empty() ? "" : row.details + "\n") + ExitStatus_Help());
    for (const Param &p : row.params) {
      // Each argument appends its text in order.
      const auto take = [&words, p](const std::string &text) {
        // Plain numbers are checked during parsing; rates and distances pass as text, because
        // reading them takes the units, which ReadArgs is given.
        if (p.kind == ParamKind::Number && !fqclient::ParseNumber(text)) {
          throw CLI::ValidationError(p.name, NotANumber(text));
        }
        words.push_back(text);
      };
      CLI::Option *option = command->add_option_function<std::string>(p.name, take, p.help);
      option->required();
      if (p.kind == ParamKind::Number) option->type_name("NUMBER");
      // A missing batch file is thus refused by the parser, before a connection is opened.
      if (p.kind == ParamKind::File) option->check(CLI::ExistingFile);
      // The same condition as in CheckUnitApart, which turns the second word into its message. The
      // extra argument is not required, so a normal call adds nothing to words, and its empty
      // group keeps it out of the help.
      if (p.kind == ParamKind::Distance && row.params.size() == 1) {
        // a stray unit word ("12.5 mm"), to be said as such
        command->add_option_function<std::string>(p.name + "-unit", take)->group("");
      }
    }
    // Rows without options of their own leave this hook null.
    if (row.options != nullptr) row.options(*command, run.options);
  }
}

} // namespace quilltool
