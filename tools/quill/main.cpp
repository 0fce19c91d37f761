// quill: the command line for a fen-quill controller on a serial port, fq-sim or the emulator.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "actions.h"
#include "cli.h"
#include "config.h"
#include "console.h"
#include "device.h"
#include "errors.h"
#include "interrupt.h"
#include "motion_plot.h"
#include "moves.h"
#include "numbers.h"
#include "port_lock.h"
#include "report.h"

namespace {

using quilltool::ExitStatus;

constexpr const char kRateNote[] =
    "RATE is the rate of the step interval, counted from the falling edge of each pulse: a\n"
    "pulse period is 1/RATE plus the pulse width (at least 10 us, 11 us on the virtual\n"
    "board), so 800 Hz gives about 792 pulses a second and 2000 Hz about 1953. STEPS is\n"
    "exact. The motion ramps from 25 Hz, +1 Hz per ms, to RATE.\n";

// What the chosen command does once connected.
using Action = std::function<int(quilltool::Connection &, const quilltool::OutputStyle &)>;

struct Cli {
  CLI::App app{
      "quill: drives a fen-quill stepper controller over its serial line.\n"
      "Motions are kept alive (KEEP every 250 ms) until they end; Ctrl-C stops them.\n"
      "The port is quill's alone while it runs: a second program gets \"port busy\".\n"
      "Each quill --sim (or --emulator) boots a fresh board; for several commands on one\n"
      "board start fq-sim --pty and give its device to each command:\n"
      "  export QUILL_PORT=/dev/pts/N   (the path fq-sim --pty prints)"};
  quilltool::DeviceChoice device;
  quilltool::OutputStyle style;
  Action action;
  std::string chosen;
  std::string configPath;
  std::string controller;
  // goto and move: the position or distance as typed, and the motion values given
  std::string where;
  std::optional<std::int64_t> rateHz;
  std::optional<std::int64_t> budgetMs;
  quilltool::MoveTarget target;
  std::string batchPath;
  bool keepGoing = false;
};

constexpr std::int64_t kDefaultRateHz = 800;

CLI::App *Command(Cli &cli, const char *name, const std::string &help, Action action) {
  CLI::App *sub = cli.app.add_subcommand(name, help);
  sub->callback([&cli, name, action] {
    cli.chosen = name;
    cli.action = action;
  });
  return sub;
}

// A numeric argument, read by the controller's number rule rather than CLI11's (which takes
// "010" as octal and "0x10" as hex): a typed distance means the same here as on the wire.
// Positional arguments are required; options (--rate) are not.
template <typename Target>
CLI::Option *AddNumber(CLI::App *sub, const std::string &name, Target &value,
                       const std::string &help) {
  const auto convert = [&value, name](const std::string &text) {
    const std::optional<std::int32_t> number = fqclient::ParseNumber(text);
    if (!number) {
      throw CLI::ValidationError(
          name,
          "\"" + text +
              "\" is not a decimal number (an optional sign and digits, -2147483647..2147483647)");
    }
    value = *number;
  };
  CLI::Option *option =
      sub->add_option_function<std::string>(name, convert, help)->type_name("NUMBER");
  return name.rfind("--", 0) == 0 ? option : option->required();
}

// DIR RATE STEPS MS as on the wire. DIR may be -1: CLI11 reads a lone "-1" as a value, not an
// option, as long as no option is named -1 (none is).
void AddMotion(Cli &cli, fqclient::MotionKind kind, fqclient::MotionRequest &request,
               std::string &plot) {
  const bool load = kind == fqclient::MotionKind::Load;
  const std::string rates = (load ? fqclient::kLoadRateHz : fqclient::kRunRateHz).Text();
  CLI::App *sub =
      Command(cli, load ? "load" : "run",
              load ? "LOAD: a slow motion (rate " + rates + " Hz), kept alive to its end"
                   : "RUN: a motion (rate " + rates + " Hz), kept alive to its end",
              [&request, &plot](quilltool::Connection &c, const quilltool::OutputStyle &s) {
                return quilltool::Action_Move(c, s, request, plot);
              });
  request.kind = kind;
  AddNumber(sub, "DIR", request.direction, "direction: 1 or -1");
  AddNumber(sub, "RATE", request.rateHz, "rate in Hz, " + rates);
  AddNumber(sub, "STEPS", request.steps, "step budget, " + fqclient::kSteps.Text());
  AddNumber(sub, "MS", request.durationMs, "time budget in ms, " + fqclient::kDurationMs.Text());
  sub->footer(std::string(kRateNote) + "\n" + quilltool::ExitStatus_Help());
  sub->add_option("--plot", plot,
                  "draw position and rate over time into this file: .svg, .png or .pdf");
}

// goto POSITION, move DISTANCE: steps, or a number with the configured unit (12.5mm).
void AddGoto(Cli &cli, bool relative) {
  CLI::App *sub =
      Command(cli, relative ? "move" : "goto",
              relative ? "move by a distance from the reported position (quill move -- -3mm)"
                       : "go to a position: direction and steps from the reported position",
              [&cli](quilltool::Connection &c, const quilltool::OutputStyle &s) {
                return quilltool::Action_Goto(c, s, cli.target);
              });
  sub->add_option(relative ? "DISTANCE" : "POSITION", cli.where,
                  relative ? "steps (-400) or with the unit (-3mm); after -- when negative"
                           : "steps (1000) or with the unit (12.5mm, 90deg, 0.5rev)")
      ->required();
  AddNumber(sub, "--rate", cli.rateHz,
            "rate in Hz, " + fqclient::kRunRateHz.Text() + " (default: the config's, or " +
                std::to_string(kDefaultRateHz) + ")");
  AddNumber(sub, "--ms", cli.budgetMs,
            "each motion's time budget in ms, " + fqclient::kDurationMs.Text() +
                " (default: the config's, or "
                "computed from the ramp with a margin of 25% + 100 ms)");
  sub->footer("A move longer than one motion allows (" + std::to_string(fqclient::kSteps.high) +
              " steps, " + std::to_string(fqclient::kDurationMs.high / 1000) +
              " s) runs as several "
              "motions, each ramping from 25 Hz again. The target must lie within the travel "
              "limit; it is checked against the reported limit before anything is sent.");
}

// batch FILE: console lines from a file, one after the other.
void AddBatch(Cli &cli) {
  CLI::App *sub =
      Command(cli, "batch", "run console lines from a file, each after the one before has ended",
              [&cli](quilltool::Connection &c, const quilltool::OutputStyle &) {
                return quilltool::Console_RunBatch(c, cli.batchPath, cli.keepGoing);
              });
  sub->add_option("FILE", cli.batchPath,
                  "console lines: shortcuts (goto 12.5mm, move -3mm, run ..., wait MS), lines in "
                  "capitals, # comments")
      ->required()
      ->check(CLI::ExistingFile);
  sub->add_flag("--keep-going", cli.keepGoing,
                "run on after a refused line or a motion that ended short (exit 1 at the end)");
}

void AddCommands(Cli &cli, fqclient::MotionRequest &run, fqclient::MotionRequest &load,
                 std::string &plot, std::int64_t &limit) {
  using quilltool::Action_Command;
  Command(cli, "hello", "send HELLO and print the hello frame (ends a running motion)",
          quilltool::Action_Hello);
  Command(cli, "status", "print the controller's state", quilltool::Action_Status);
  cli.app
      .add_subcommand("list",
                      "list the serial ports: USB ids, serial number, product; marks "
                      "those that look like a Nucleo's ST-LINK (what --port auto picks)")
      ->callback([&cli] { cli.chosen = "list"; });
  Command(cli, "watch", "keep the state in view until Ctrl-C (--json: every frame)",
          quilltool::Action_Watch);
  AddMotion(cli, fqclient::MotionKind::Run, run, plot);
  AddMotion(cli, fqclient::MotionKind::Load, load, plot);
  const auto command = [&cli](const char *name, const std::string &help,
                              std::function<fqclient::CommandResult(fqclient::Client &)> send) {
    return Command(cli, name, help,
                   [name, send](quilltool::Connection &c, const quilltool::OutputStyle &s) {
                     return Action_Command(c, s, name, send);
                   });
  };
  command("stop", "STOP: stop and hold (energises a released driver)",
          [](fqclient::Client &c) { return c.Stop(); });
  command("release", "RELEASE: de-energise the driver",
          [](fqclient::Client &c) { return c.Release(); });
  command("zero", "ZERO: set the origin to the present position",
          [](fqclient::Client &c) { return c.Zero(); });
  CLI::App *limitCommand = command("limit",
                                   "LIMIT: set the travel limit to N steps either side of 0 (" +
                                       fqclient::kLimitSteps.Text() + ")",
                                   [&limit](fqclient::Client &c) { return c.Limit(limit); });
  AddNumber(limitCommand, "N", limit, "travel limit in steps, " + fqclient::kLimitSteps.Text());
  AddGoto(cli, false);
  AddGoto(cli, true);
  AddBatch(cli);
  Command(cli, "console", "interactive: type command lines, keep motions alive, see the state",
          [](quilltool::Connection &c, const quilltool::OutputStyle &) {
            return quilltool::Console_Run(c);
          });
}

void AddDeviceOptions(Cli &cli, bool &sim, bool &emulator) {
  CLI::Option *port =
      cli.app.add_option("--port", cli.device.port,
                         "serial port path, or auto: the only port that looks like a Nucleo's "
                         "ST-LINK (default: $QUILL_PORT)");
  CLI::Option *simFlag = cli.app.add_flag(
      "--sim", sim, "start fq-sim on a pty and talk to it: a fresh board for this command only");
  CLI::Option *emulatorFlag = cli.app.add_flag(
      "--emulator", emulator, "start fq-emu: the board image in the emulator, on a pty");
  port->excludes(simFlag)->excludes(emulatorFlag);
  simFlag->excludes(emulatorFlag);
  cli.app.add_flag("--json", cli.style.json, "frames and results as JSON lines (not console)");
  cli.app.add_option("--log", cli.device.logPath,
                     "append every line sent and received to FILE as JSON lines, with the "
                     "wall-clock and a monotonic time");
  cli.app.add_option("--config", cli.configPath,
                     "controllers, units and defaults (default: "
                     "$XDG_CONFIG_HOME/fen-quill/quill.toml)");
  cli.app.add_option("--controller", cli.controller,
                     "a controller named in the config: its port and its units");
}

// The named controller (or the config's default) gives the port when none is given, the
// unit positions are read and shown in, and the default rate and time budget.
void ApplyConfig(Cli &cli) {
  const quilltool::Config config = quilltool::Config_Load(cli.configPath);
  const quilltool::ControllerSettings *chosen = nullptr;
  if (!cli.controller.empty()) {
    chosen = config.Find(cli.controller);
    if (chosen == nullptr) {
      throw fqclient::ArgumentError(
          "no controller named " + cli.controller + " in " +
          (config.path.empty() ? quilltool::Config_DefaultPath() : config.path));
    }
  } else {
    chosen = config.Default();
    const char *env = std::getenv("QUILL_PORT");
    if (chosen != nullptr && env != nullptr && env[0] != '\0') chosen = nullptr;
  }
  if (chosen == nullptr) return;
  if (cli.device.kind == quilltool::DeviceKind::Port && cli.device.port.empty()) {
    cli.device.port = chosen->port;
    cli.device.serialNumber = chosen->serialNumber;
  }
  cli.device.units = chosen->units;
  if (!cli.rateHz) cli.rateHz = chosen->rateHz;
  if (!cli.budgetMs) cli.budgetMs = chosen->budgetMs;
}

// The rate and time budget of goto and move, on the command line and in the console.
void SetMoveDefaults(Cli &cli) {
  cli.device.moves = {cli.rateHz.value_or(kDefaultRateHz), cli.budgetMs};
}

void ReadTarget(Cli &cli) {
  cli.target.relative = cli.chosen == "move";
  cli.target.steps = fqclient::ReadDistance(cli.where, cli.device.units);
  cli.target.settings = cli.device.moves;
  fqclient::ValidateMotion({fqclient::MotionKind::Run, 1, cli.target.settings.rateHz, 1,
                            cli.target.settings.budgetMs.value_or(fqclient::kDurationMs.low)});
}

int Fail(const char *what, int status, const std::string &hint = "") {
  std::fprintf(stderr, "quill: %s\n%s", what, hint.c_str());
  return status;
}

// Hints about cables, permissions and ports are for real ports, not for fq-sim or fq-emu.
bool RealPort(const Cli &cli) {
  return cli.device.kind == quilltool::DeviceKind::Port;
}

std::string Hint(const std::exception &e) {
  if (const auto *timeout = dynamic_cast<const fqclient::TimeoutError *>(&e)) {
    return quilltool::TimeoutHint(*timeout);
  }
  if (const auto *transport = dynamic_cast<const fqclient::TransportError *>(&e)) {
    return quilltool::ConnectionHint(*transport);
  }
  return "";
}

// A picture that could not be written would lose the run it shows: its format and its path
// are checked before anything is sent.
void CheckPlotPath(const std::string &path) {
  PlotFormat format = PlotFormat::Svg;
  std::string error;
  if (!Plot_FormatOf(path, &format, &error)) throw fqclient::ArgumentError("--plot " + error);
  if (!Plot_CheckWritable(path, &error)) throw fqclient::FileError("--plot: " + error);
}

// Values the controller would refuse are refused here, before any port is opened.
void CheckValues(const Cli &cli, const fqclient::MotionRequest &run,
                 const fqclient::MotionRequest &load, std::int64_t limit, const std::string &plot) {
  if (cli.chosen == "run") fqclient::ValidateMotion(run);
  if (cli.chosen == "load") fqclient::ValidateMotion(load);
  if (cli.chosen == "limit") fqclient::ValidateLimit(limit);
  if (!plot.empty() && (cli.chosen == "run" || cli.chosen == "load")) CheckPlotPath(plot);
  if (cli.chosen == "console" && cli.style.json) {
    throw fqclient::ArgumentError("console has no --json output");
  }
}

// CLI11 says "A subcommand is required" for a misspelt command word; the word is named.
std::string UsageProblem(const CLI::App &app, const CLI::Error &e) {
  const std::vector<std::string> extra = app.remaining();
  if (app.get_subcommands().empty() && !extra.empty() && extra.front().rfind("-", 0) != 0) {
    return "unknown command \"" + extra.front() + "\"; quill --help lists the commands";
  }
  if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
    return "no command given; quill --help lists the commands";
  }
  return e.what();
}

// The config, then the values the chosen command takes from it; usage errors all.
int Prepare(Cli &cli, const fqclient::MotionRequest &run, const fqclient::MotionRequest &load,
            std::int64_t limit, const std::string &plot) {
  try {
    ApplyConfig(cli);
    SetMoveDefaults(cli);
    if (cli.chosen == "goto" || cli.chosen == "move") ReadTarget(cli);
    CheckValues(cli, run, load, limit, plot);
  } catch (const std::exception &e) {
    return Fail(e.what(), quilltool::ExitStatus_Of(e));
  }
  return quilltool::kExitOk;
}

int RunChosen(Cli &cli) {
  try {
    if (cli.chosen == "list") return quilltool::Action_List(cli.style); // no port needed
    quilltool::Connection connection(cli.device);
    const int status = cli.action(connection, cli.style);
    if (connection.LogFailure().empty()) return status;
    Fail(connection.LogFailure().c_str(), quilltool::kExitFile);
    return status == quilltool::kExitOk ? quilltool::kExitFile : status;
  } catch (const std::exception &e) {
    return Fail(e.what(), quilltool::ExitStatus_Of(e), RealPort(cli) ? Hint(e) : "");
  }
}

} // namespace

int main(int argc, char **argv) {
  Cli cli;
  fqclient::MotionRequest run;
  fqclient::MotionRequest load;
  std::string plot;
  std::int64_t limit = 0;
  bool sim = false;
  bool emulator = false;
  cli.app.require_subcommand(1);
  // Every usage error says whose it is, and how to find the right usage.
  cli.app.failure_message([](const CLI::App *app, const CLI::Error &e) {
    return "quill: " + UsageProblem(*app, e) + "\nRun with --help for more information.\n";
  });
  cli.app.fallthrough(); // options of quill itself also after the command word
  cli.app.footer(quilltool::ExitStatus_Help());
  AddDeviceOptions(cli, sim, emulator);
  AddCommands(cli, run, load, plot, limit);
  try {
    cli.app.parse(argc, argv);
    if (sim) cli.device.kind = quilltool::DeviceKind::Sim;
    if (emulator) cli.device.kind = quilltool::DeviceKind::Emulator;
  } catch (const CLI::ParseError &e) {
    return cli.app.exit(e) == 0 ? quilltool::kExitOk : quilltool::kExitUsage;
  }
  if (const int status = Prepare(cli, run, load, limit, plot); status != quilltool::kExitOk)
    return status;
  cli.style.tty = isatty(STDOUT_FILENO) != 0;
  quilltool::Interrupt_Install();
  return RunChosen(cli);
}
