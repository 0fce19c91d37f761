// fq-sim: the controller on the virtual board, on a serial line of this program's own.
//
// Three ways to run it: with this terminal (or piped stdin and stdout) as the serial line, in
// real time; with the line on a pseudo-terminal that any serial program can open (--pty), the
// stop button from words on stdin; or a scenario script run in virtual time (--script), whose
// checked inputs --schedule prints instead, for fq-emu to play on the board image.

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "cli.h"
#include "motion_plot.h"
#include "sim.h"
#include "virtual_board.h"

namespace sim {
volatile std::sig_atomic_t stopRequested = 0;
} // namespace sim

namespace {

void OnSignal(int) {
  sim::stopRequested = 1;
}

// Trace resolutions: 1, 10 or 100 of ps, ns, us or ms.
std::map<std::string, std::uint64_t> Resolutions() {
  std::map<std::string, std::uint64_t> table;
  const std::pair<const char *, std::uint64_t> units[] = {
      {"ps", 1}, {"ns", 1000}, {"us", 1000000}, {"ms", 1000000000}};
  for (const auto &[unit, ps] : units) {
    table[std::string("1") + unit] = ps;
    table[std::string("10") + unit] = 10 * ps;
    table[std::string("100") + unit] = 100 * ps;
  }
  return table;
}

constexpr int kExitUsage = 2;

// The picture's format and path, checked before the run so that neither can lose it.
int CheckPlot(const std::string &path) {
  if (path.empty()) return 0;
  PlotFormat format = PlotFormat::Svg;
  std::string error;
  if (!Plot_FormatOf(path, &format, &error)) {
    std::fprintf(stderr, "fq-sim: --plot %s\n", error.c_str());
    return kExitUsage;
  }
  if (!Plot_CheckWritable(path, &error)) {
    std::fprintf(stderr, "fq-sim: --plot: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int Run(const sim::Options &options) {
  if (!options.scriptPath.empty()) return sim::RunScript(options);
  if (options.pty) return sim::RunPty(options);
  return sim::RunTerminal(options);
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Runs the fen-quill controller on the virtual board. By default in real time with "
      "stdin and stdout as its serial line (115200 baud, 8N1); see docs/simulator.md."};
  sim::Options options;
  // Every usage error says whose it is, and how to find the right usage.
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("fq-sim: ") + e.what() + "\nRun with --help for more information.\n";
  });
  std::string resolution = "1us";
  auto *pty = app.add_flag("--pty", options.pty,
                           "serve the serial line on a pseudo-terminal (first stdout line: "
                           "serial: /dev/pts/N); stdin takes button words: press, release, "
                           "bounce");
  app.add_flag("--button-held", options.buttonHeld, "boot with the stop button held through reset");
  auto *script = app.add_option("--script", options.scriptPath,
                                "run this scenario script in virtual time and print each "
                                "frame with its time")
                     ->check(CLI::ExistingFile)
                     ->excludes(pty);
  auto *plot =
      app.add_option("--plot", options.plotPath,
                     "with --script: draw position and rate over time (.svg, .png or .pdf)")
          ->needs(script);
  auto *vcd = app.add_option("--vcd", options.vcdPath,
                             "write the pin trace to this value change dump at exit");
  app.add_option("--vcd-resolution", resolution,
                 "time step of the trace: 1, 10 or 100 of ps, ns, us or ms (default 1us)")
      ->check(CLI::IsMember(Resolutions()));
  app.add_flag("--schedule", options.schedule,
               "with --script: check the script and print its inputs, one JSON object a line "
               "(what fq-emu --script plays on the board image), without running it")
      ->needs(script)
      ->excludes(plot)
      ->excludes(vcd);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  options.vcdResolutionPs = Resolutions().at(resolution);
  if (const int status = CheckPlot(options.plotPath); status != 0) return status;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  const int status = Run(options);
  if (!options.vcdPath.empty() && sim::BoardBooted() &&
      !vb::WriteVcd(options.vcdPath, options.vcdResolutionPs)) {
    std::fprintf(stderr, "fq-sim: cannot write %s\n", options.vcdPath.c_str());
    return 1;
  }
  return status;
}
