// quill: the command line for a fen-quill controller on a serial port, fq-sim or the emulator.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "actions.h"
#include "cli.h"
#include "console.h"
#include "device.h"
#include "errors.h"
#include "interrupt.h"
#include "numbers.h"

namespace {

using quilltool::ExitStatus;

// What the chosen command does once connected.
using Action = std::function<int(quilltool::Connection &, const quilltool::OutputStyle &)>;

struct Cli {
  CLI::App app{
      "quill: drives a fen-quill stepper controller over its serial line.\n"
      "Motions are kept alive (KEEP every 250 ms) until they end; Ctrl-C stops them."};
  quilltool::DeviceChoice device;
  quilltool::OutputStyle style;
  Action action;
  std::string chosen;
};

CLI::App *Command(Cli &cli, const char *name, const std::string &help, Action action, bool json) {
  CLI::App *sub = cli.app.add_subcommand(name, help);
  if (json) sub->add_flag("--json", cli.style.json, "frames and results as JSON lines");
  sub->callback([&cli, name, action] {
    cli.chosen = name;
    cli.action = action;
  });
  return sub;
}

// A numeric argument, read by the controller's number rule rather than CLI11's (which takes
// "010" as octal and "0x10" as hex): a typed distance means the same here as on the wire.
CLI::Option *AddNumber(CLI::App *sub, const std::string &name, std::int64_t &value,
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
  return sub->add_option_function<std::string>(name, convert, help)->required();
}

// DIR RATE STEPS MS as on the wire. DIR may be -1: CLI11 reads a lone "-1" as a value, not an
// option, as long as no option is named -1 (none is).
void AddMotion(Cli &cli, fqclient::MotionKind kind, fqclient::MotionRequest &request,
               std::string &plot) {
  const bool load = kind == fqclient::MotionKind::Load;
  const std::string rates = (load ? fqclient::kLoadRateHz : fqclient::kRunRateHz).Text();
  CLI::App *sub = Command(
      cli, load ? "load" : "run",
      load ? "LOAD: a slow motion (rate " + rates + " Hz), kept alive to its end"
           : "RUN: a motion (rate " + rates + " Hz), kept alive to its end",
      [&request, &plot](quilltool::Connection &c, const quilltool::OutputStyle &s) {
        return quilltool::Action_Move(c, s, request, plot);
      },
      true);
  request.kind = kind;
  AddNumber(sub, "DIR", request.direction, "direction: 1 or -1");
  AddNumber(sub, "RATE", request.rateHz, "rate in Hz, " + rates);
  AddNumber(sub, "STEPS", request.steps, "step budget, " + fqclient::kSteps.Text());
  AddNumber(sub, "MS", request.durationMs, "time budget in ms, " + fqclient::kDurationMs.Text());
  sub->add_option("--plot", plot, "draw position and rate over time into this SVG file");
}

void AddCommands(Cli &cli, fqclient::MotionRequest &run, fqclient::MotionRequest &load,
                 std::string &plot, std::int64_t &limit) {
  using quilltool::Action_Command;
  Command(cli, "hello", "send HELLO and print the hello frame (ends a running motion)",
          quilltool::Action_Hello, true);
  Command(cli, "status", "print the controller's state", quilltool::Action_Status, true);
  Command(cli, "watch", "keep the state in view until Ctrl-C (--json: every frame)",
          quilltool::Action_Watch, true);
  AddMotion(cli, fqclient::MotionKind::Run, run, plot);
  AddMotion(cli, fqclient::MotionKind::Load, load, plot);
  const auto command = [&cli](const char *name, const std::string &help,
                              std::function<fqclient::CommandResult(fqclient::Client &)> send) {
    return Command(
        cli, name, help,
        [name, send](quilltool::Connection &c, const quilltool::OutputStyle &s) {
          return Action_Command(c, s, name, send);
        },
        true);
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
  Command(
      cli, "console", "interactive: type command lines, keep motions alive, see the state",
      [](quilltool::Connection &c, const quilltool::OutputStyle &) {
        return quilltool::Console_Run(c);
      },
      false);
}

void AddDeviceOptions(Cli &cli, bool &sim, bool &emulator) {
  CLI::Option *port =
      cli.app.add_option("--port", cli.device.port, "serial port path (default: $QUILL_PORT)");
  CLI::Option *simFlag = cli.app.add_flag("--sim", sim, "start fq-sim on a pty and talk to it");
  CLI::Option *emulatorFlag = cli.app.add_flag(
      "--emulator", emulator, "start fq-emu: the board image in the emulator, on a pty");
  port->excludes(simFlag)->excludes(emulatorFlag);
  simFlag->excludes(emulatorFlag);
}

// Values the controller would refuse are refused here, before any port is opened.
void CheckValues(const Cli &cli, const fqclient::MotionRequest &run,
                 const fqclient::MotionRequest &load, std::int64_t limit) {
  if (cli.chosen == "run") fqclient::ValidateMotion(run);
  if (cli.chosen == "load") fqclient::ValidateMotion(load);
  if (cli.chosen == "limit") fqclient::ValidateLimit(limit);
}

int Fail(const char *what, int status) {
  std::fprintf(stderr, "quill: %s\n", what);
  return status;
}

int RunChosen(Cli &cli) {
  try {
    quilltool::Connection connection(cli.device);
    return cli.action(connection, cli.style);
  } catch (const std::exception &e) {
    return Fail(e.what(), quilltool::ExitStatus_Of(e));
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
  cli.app.footer(quilltool::ExitStatus_Help());
  AddDeviceOptions(cli, sim, emulator);
  AddCommands(cli, run, load, plot, limit);
  try {
    cli.app.parse(argc, argv);
    if (sim) cli.device.kind = quilltool::DeviceKind::Sim;
    if (emulator) cli.device.kind = quilltool::DeviceKind::Emulator;
    CheckValues(cli, run, load, limit);
  } catch (const CLI::ParseError &e) {
    return cli.app.exit(e) == 0 ? quilltool::kExitOk : quilltool::kExitUsage;
  } catch (const fqclient::ArgumentError &e) {
    return Fail(e.what(), quilltool::kExitUsage);
  }
  cli.style.tty = isatty(STDOUT_FILENO) != 0;
  quilltool::Interrupt_Install();
  return RunChosen(cli);
}
