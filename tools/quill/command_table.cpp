// The table of quill's commands, their one-shot handlers, and the command line built from it.
#include "command_table.h"

#include <algorithm>

#include "cli.h"
#include "console.h"
#include "exit_status.h"
#include "interrupt.h"
#include "motion_plot.h"
#include "moves.h"
#include "numbers.h"
#include "planning.h"

namespace quilltool {

namespace {

using fqclient::MotionKind;

constexpr std::int64_t kDefaultRateHz = 800;

constexpr const char kRateNote[] =
    "RATE is the rate of the step interval, counted from the falling edge of each pulse: a\n"
    "pulse period is 1/RATE plus the pulse width (at least 10 us, 11 us on the virtual\n"
    "board), so 800 Hz gives about 792 pulses a second and 2000 Hz about 1953. STEPS is\n"
    "exact. The motion ramps from 25 Hz, +1 Hz per ms, to RATE.\n";

std::string NotANumber(const std::string &text) {
  return "\"" + text +
         "\" is not a decimal number (an optional sign and digits, -2147483647..2147483647)";
}

// ---- The one-shot handlers: values checked first, then the line opened ----

fqclient::MotionRequest MotionOf(MotionKind kind, const Invocation &args) {
  return {kind, args.numbers[0], args.numbers[1], args.numbers[2], args.numbers[3]};
}

// A picture that could not be written would lose the run it shows: its format and its path
// are checked before anything is sent.
void CheckPlotPath(const std::string &path) {
  if (path.empty()) return;
  PlotFormat format = PlotFormat::Svg;
  std::string error;
  if (!Plot_FormatOf(path, &format, &error)) throw fqclient::ArgumentError("--plot " + error);
  if (!Plot_CheckWritable(path, &error)) throw fqclient::FileError("--plot: " + error);
}

int RunMotion(OneShot &run, MotionKind kind) {
  const fqclient::MotionRequest request = MotionOf(kind, run.args);
  fqclient::ValidateMotion(request);
  CheckPlotPath(run.options.plot);
  return Action_Move(run.Connect(), run.style, request, run.options.plot);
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
  return Action_Watch(run.Connect(), run.style);
}

int OneShotList(OneShot &run) {
  return Action_List(run.style);
}

int OneShotLimit(OneShot &run) {
  fqclient::ValidateLimit(run.args.numbers[0]);
  return OneShot_Command(run);
}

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
  const MoveTarget target{relative, run.args.steps, run.device.moves};
  fqclient::ValidateMotion({MotionKind::Run, 1, target.settings.rateHz, 1,
                            target.settings.budgetMs.value_or(fqclient::kDurationMs.low)});
  return Action_Goto(run.Connect(), run.style, target);
}

int OneShotGoto(OneShot &run) {
  return Walk(run, false);
}

int OneShotMove(OneShot &run) {
  return Walk(run, true);
}

int OneShotBatch(OneShot &run) {
  return Console_RunBatch(run.Connect(), run.args.text, run.options.keepGoing);
}

int OneShotConsole(OneShot &run) {
  if (run.style.json) throw fqclient::ArgumentError("console has no --json output");
  return Console_Run(run.Connect());
}

// quill's own device options given before the word (quill --port P serve) are serve's too,
// so that no controller named there is left out without a word.
int OneShotServe(OneShot &run) {
  ServeOptions options = run.options.serve;
  const DeviceChoice &d = run.device;
  if (d.kind == DeviceKind::Port && !d.port.empty()) options.ports.push_back(d.port);
  if (d.kind == DeviceKind::Sim && options.sims == 0) options.sims = 1;
  if (d.kind == DeviceKind::Emulator) options.emulator = true;
  if (!run.controller.empty()) options.controllers.push_back(run.controller);
  if (options.configPath.empty()) options.configPath = run.configPath;
  if (options.log.empty()) options.log = d.logPath;
  Interrupt_Install();
  return Serve_Run(options, Interrupt_Fd());
}

// ---- The one-shot's options ----

template <typename Target>
CLI::Option *NumberOption(CLI::App &command, const std::string &name, Target &value,
                          const std::string &help) {
  const auto convert = [&value, name](const std::string &text) {
    const std::optional<std::int32_t> number = fqclient::ParseNumber(text);
    if (!number) throw CLI::ValidationError(name, NotANumber(text));
    value = *number;
  };
  return command.add_option_function<std::string>(name, convert, help)->type_name("NUMBER");
}

void PlotOption(CLI::App &command, Options &options) {
  command.add_option("--plot", options.plot,
                     "draw position and rate over time into this file: .svg, .png or .pdf");
}

void MoveOptions(CLI::App &command, Options &options) {
  NumberOption(command, "--rate", options.rateHz,
               "rate in Hz, " + fqclient::kRunRateHz.Text() + " (default: the config's, or " +
                   std::to_string(kDefaultRateHz) + ")")
      ->type_name("HZ");
  NumberOption(command, "--ms", options.budgetMs,
               "each motion's time budget in ms, " + fqclient::kDurationMs.Text() +
                   " (default: the config's, or computed from the ramp with a margin of " +
                   std::to_string(fqclient::kBudgetMarginPercent) + "% + " +
                   std::to_string(fqclient::kBudgetMarginMs) + " ms)")
      ->type_name("MS");
}

void BatchOptions(CLI::App &command, Options &options) {
  command.add_flag("--keep-going", options.keepGoing,
                   "run on after a line that fails: one that cannot run, a refusal, a motion that "
                   "ended short (exit 1 at the end)");
}

void ServeCommandOptions(CLI::App &command, Options &options) {
  Serve_AddOptions(command, options.serve);
}

// ---- The table ----

std::vector<Param> MotionParams(const std::string &rates) {
  return {{"DIR", ParamKind::Number, "direction: 1 or -1"},
          {"RATE", ParamKind::Number, "rate in Hz, " + rates},
          {"STEPS", ParamKind::Number, "step budget, " + fqclient::kSteps.Text()},
          {"MS", ParamKind::Number, "time budget in ms, " + fqclient::kDurationMs.Text()}};
}

std::string WalkDetails() {
  return "A move longer than one motion allows (" + std::to_string(fqclient::kSteps.high) +
         " steps, " + std::to_string(fqclient::kDurationMs.high / 1000) +
         " s) runs as several motions,\neach ramping from 25 Hz again, each after the one before "
         "used up its steps. The target\nmust lie within the travel limit, checked against the "
         "reported one before anything is\nsent. Options go before --.\n";
}

// In the order quill --help and the console's help list them.
std::vector<CommandRow> BuildTable() {
  const std::string limits = fqclient::kLimitSteps.Text();
  const std::string run = fqclient::kRunRateHz.Text();
  const std::string load = fqclient::kLoadRateHz.Text();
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
       .options = PlotOption,
       .console = &Console::StartRun},
      {.word = "load",
       .params = MotionParams(load),
       .help = "LOAD with a fresh id (rate " + load + " Hz), kept alive",
       .details = kRateNote,
       .offers = "1 -1",
       .oneShot = OneShotLoad,
       .options = PlotOption,
       .console = &Console::StartLoad},
      {.word = "goto",
       .params = {{"POSITION", ParamKind::Distance,
                   "steps (1000) or with the unit (12.5mm, 90deg, 0.5rev)"}},
       .help = "go to a position: steps, or with the unit (12.5mm)",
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
       .help = "ZERO: the present position becomes the origin",
       .oneShot = OneShot_Command,
       .console = &Console::Zero,
       .send = SendZero},
      {.word = "limit",
       .params = {{"N", ParamKind::Number, "travel limit in steps, " + limits}},
       .help = "LIMIT: the travel limit, N steps either side of 0",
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
       .watches = true},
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
       .help = "a dashboard in the browser: watch, jog and stop the controllers; prints the "
               "address (with its token) to open",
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
      {.word = "help", .help = "this list", .console = &Console::Help},
      {.word = "quit",
       .help = "end the console (a running motion is stopped first)",
       .console = &Console::Quit},
      {.word = "exit", .help = "the same as quit", .console = &Console::Quit},
  };
}

// A distance typed with a space before its unit ("12.5 mm") is said as such.
void CheckUnitApart(const CommandRow &row, const std::vector<std::string> &words) {
  const bool distance = row.params.size() == 1 && row.params[0].kind == ParamKind::Distance;
  if (!distance || words.size() != 2) return;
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
  static const std::vector<CommandRow> rows = BuildTable();
  return rows;
}

const CommandRow *FindConsoleCommand(std::string_view word) {
  const std::vector<CommandRow> &rows = Commands();
  const auto row = std::ranges::find_if(
      rows, [word](const CommandRow &r) { return r.word == word && r.console != nullptr; });
  return row == rows.end() ? nullptr : &*row;
}

std::string Synopsis(const CommandRow &row) {
  std::string text = row.word;
  for (const Param &p : row.params) {
    std::string shown = p.name;
    if (p.kind == ParamKind::Choice) {
      shown.clear();
      for (const std::string &choice : p.choices)
        shown += (shown.empty() ? "" : "|") + choice;
    }
    text += " " + shown;
  }
  return text;
}

Invocation ReadArgs(const CommandRow &row, const std::vector<std::string> &words,
                    const std::optional<fqclient::Units> &units) {
  CheckUnitApart(row, words);
  if (words.size() != row.params.size()) throw UsageError("usage: " + Synopsis(row), true);
  Invocation args;
  args.row = &row;
  args.word = row.word;
  args.words = words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Param &p = row.params[i];
    const std::string &w = words[i];
    switch (p.kind) {
      case ParamKind::Number: {
        const std::optional<std::int32_t> n = fqclient::ParseNumber(w);
        if (!n || (p.least && *n < *p.least)) throw UsageError(p.name + ": " + NotANumber(w), true);
        args.numbers.push_back(*n);
        break;
      }
      case ParamKind::Distance:
        try {
          args.steps = fqclient::ReadDistance(w, units);
        } catch (const fqclient::ArgumentError &e) {
          throw UsageError(e.what(), false);
        }
        break;
      case ParamKind::Choice:
        if (std::ranges::find(p.choices, w) == p.choices.end()) {
          throw UsageError("usage: " + Synopsis(row), true);
        }
        args.text = w;
        break;
      case ParamKind::File:
        args.text = w;
        break;
    }
  }
  return args;
}

int OneShot_Command(OneShot &run) {
  const CommandRow &row = *run.args.row;
  return Action_Command(run.Connect(), run.style, row.word,
                        [&run, &row](fqclient::Client &c) { return row.send(c, run.args); });
}

Connection &OneShot::Connect() {
  Interrupt_Install();
  if (args.row != nullptr) {
    device.takeControl = !args.row->watches;
    device.label = "quill " + args.row->word;
  }
  if (!connection) connection.emplace(device);
  return *connection;
}

void Commands_AddTo(CLI::App &app, const CommandRow *&chosen, OneShot &run) {
  std::vector<std::string> &words = run.words;
  for (const CommandRow &row : Commands()) {
    if (row.oneShot == nullptr) continue;
    CLI::App *command = app.add_subcommand(row.word, row.help);
    command->callback([&chosen, &row] { chosen = &row; });
    command->footer((row.details.empty() ? "" : row.details + "\n") + ExitStatus_Help());
    for (const Param &p : row.params) {
      // Each argument appends its text in order.
      const auto take = [&words, p](const std::string &text) {
        if (p.kind == ParamKind::Number && !fqclient::ParseNumber(text)) {
          throw CLI::ValidationError(p.name, NotANumber(text));
        }
        words.push_back(text);
      };
      CLI::Option *option = command->add_option_function<std::string>(p.name, take, p.help);
      option->required();
      if (p.kind == ParamKind::Number) option->type_name("NUMBER");
      if (p.kind == ParamKind::File) option->check(CLI::ExistingFile);
      if (p.kind == ParamKind::Distance) { // a stray unit word ("12.5 mm"), to be said as such
        command->add_option_function<std::string>(p.name + "-unit", take)->group("");
      }
    }
    if (row.options != nullptr) row.options(*command, run.options);
  }
}

} // namespace quilltool
