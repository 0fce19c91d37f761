// quill: the command line for a fen-quill controller on a serial port, fq-sim or the emulator.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "actions.h"
#include "cli.h"
#include "command_table.h"
#include "config.h"
#include "device.h"
#include "errors.h"
#include "report.h"
#include "version.h"

namespace {

using quilltool::ExitStatus;

constexpr std::int64_t kDefaultRateHz = 800;

// quill's own options, before or after the command word; the command's come from its row.
struct Cli {
  CLI::App app{
      "quill: drives a fen-quill stepper controller over its serial line.\n"
      "Motions are kept alive (KEEP every 250 ms) until they end; Ctrl-C stops them.\n"
      "The port is quill's alone while it runs: a second program gets \"port busy\",\n"
      "except that a port quill serve owns is reached through serve (--direct: never).\n"
      "Each quill --sim (or --emulator) boots a fresh board; for several commands on one\n"
      "board start fq-sim --pty and give its device to each command:\n"
      "  export QUILL_PORT=/dev/pts/N   (the path fq-sim --pty prints)"};
  quilltool::OneShot run;
  const quilltool::CommandRow *chosen = nullptr;
  bool sim = false;
  bool emulator = false;
  bool direct = false;
};

void AddDeviceOptions(Cli &cli) {
  quilltool::DeviceChoice &device = cli.run.device;
  CLI::Option *port =
      cli.app.add_option("--port", device.port,
                         "serial port path, or auto: the only port that looks like a Nucleo's "
                         "ST-LINK (default: $QUILL_PORT)");
  CLI::Option *simFlag =
      cli.app.add_flag("--sim", cli.sim,
                       "start fq-sim on a pty and talk to it: a fresh board for this command only");
  CLI::Option *emulatorFlag = cli.app.add_flag(
      "--emulator", cli.emulator, "start fq-emu: the board image in the emulator, on a pty");
  port->excludes(simFlag)->excludes(emulatorFlag);
  simFlag->excludes(emulatorFlag);
  cli.app.add_flag("--direct", cli.direct,
                   "the port itself, never the quill serve that owns it (which keeps it busy)");
  cli.app.add_flag("--force", device.force,
                   "through quill serve: take control from the client that holds it, stopping "
                   "its motion first");
  cli.app.add_flag("--json", cli.run.style.json, "frames and results as JSON lines (not console)");
  cli.app.add_option("--log", device.logPath,
                     "append every line sent and received to FILE as JSON lines, with the "
                     "wall-clock and a monotonic time");
  cli.app.add_option("--config", cli.run.configPath,
                     "controllers, units and defaults (default: "
                     "$XDG_CONFIG_HOME/fen-quill/quill.toml)");
  cli.app.add_option("--controller", cli.run.controller,
                     "a controller named in the config: its port and its units");
}

// The named controller (or the config's default) gives the port when none is given, the
// unit positions are read and shown in, and the default rate and time budget of goto and
// move (the command's --rate and --ms before them).
void ApplyConfig(quilltool::OneShot &run) {
  const quilltool::Config config = quilltool::Config_Load(run.configPath);
  const quilltool::ControllerSettings *chosen = nullptr;
  if (!run.controller.empty()) {
    chosen = config.Find(run.controller);
    if (chosen == nullptr) {
      throw fqclient::ArgumentError(
          "no controller named " + run.controller + " in " +
          (config.path.empty() ? quilltool::Config_DefaultPath() : config.path));
    }
  } else {
    chosen = config.Default();
    const char *env = std::getenv("QUILL_PORT");
    if (chosen != nullptr && env != nullptr && env[0] != '\0') chosen = nullptr;
  }
  run.configUsed = config.path;
  if (chosen != nullptr) run.controllerUsed = chosen->name;
  quilltool::DeviceChoice &device = run.device;
  std::optional<std::int64_t> budgetMs = run.options.budgetMs;
  std::optional<std::int64_t> rateHz;
  if (chosen != nullptr) {
    if (device.kind == quilltool::DeviceKind::Port && device.port.empty()) {
      device.port = chosen->port;
      device.serialNumber = chosen->serialNumber;
    }
    device.units = chosen->units;
    rateHz = chosen->rateHz;
    if (!budgetMs) budgetMs = chosen->budgetMs;
  }
  // --rate is read in the controller's unit, so only once the config has given it.
  if (!run.options.rate.empty()) rateHz = fqclient::ReadRate(run.options.rate, device.units);
  device.moves = {rateHz.value_or(kDefaultRateHz), budgetMs};
  run.budgetGiven = run.options.budgetMs.has_value();
}

int Fail(const char *what, int status, const std::string &hint = "") {
  std::fprintf(stderr, "quill: %s\n%s", what, hint.c_str());
  return status;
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

// The chosen command with its arguments read; each handler checks its values before it opens
// the line. A line left in place on the terminal (a progress bar) is ended before an error.
int RunChosen(Cli &cli) {
  quilltool::OneShot &run = cli.run;
  const bool realPort = run.device.kind == quilltool::DeviceKind::Port;
  try {
    if (cli.chosen->quillDevice) ApplyConfig(run);
    run.args = quilltool::ReadArgs(*cli.chosen, run.words, run.device.units);
    const int status = cli.chosen->oneShot(run);
    if (!run.connection || run.connection->LogFailure().empty()) return status;
    Fail(run.connection->LogFailure().c_str(), quilltool::kExitFile);
    return status == quilltool::kExitOk ? quilltool::kExitFile : status;
  } catch (const std::exception &e) {
    quilltool::EndInPlace();
    return Fail(e.what(), quilltool::ExitStatus_Of(e), realPort ? Hint(e) : "");
  }
}

} // namespace

int main(int argc, char **argv) {
  Cli cli;
  cli.app.require_subcommand(1);
  // Every usage error says whose it is, and how to find the right usage.
  cli.app.failure_message([](const CLI::App *app, const CLI::Error &e) {
    return "quill: " + UsageProblem(*app, e) + "\nRun with --help for more information.\n";
  });
  cli.app.fallthrough(); // options of quill itself also after the command word
  cli.app.footer(quilltool::ExitStatus_Help());
  cli.app.set_version_flag("--version", std::string("quill ") + quilltool::kQuillVersion);
  cli.run.commandLine.assign(argv, argv + argc);
  AddDeviceOptions(cli);
  quilltool::Commands_AddTo(cli.app, cli.chosen, cli.run);
  try {
    cli.app.parse(argc, argv);
    if (cli.sim) cli.run.device.kind = quilltool::DeviceKind::Sim;
    if (cli.emulator) cli.run.device.kind = quilltool::DeviceKind::Emulator;
    cli.run.device.viaServe = !cli.direct;
  } catch (const CLI::ParseError &e) {
    return cli.app.exit(e) == 0 ? quilltool::kExitOk : quilltool::kExitUsage;
  }
  cli.run.style.tty = isatty(STDOUT_FILENO) != 0;
  return RunChosen(cli);
}
