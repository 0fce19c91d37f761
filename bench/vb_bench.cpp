// vb-bench: step timing of the controller on the virtual board, and how fast the board runs.
//
// Four workloads at the default access cost, each in a child process since a board boots
// once per process:
//   idle       30 s of virtual time with nothing to do (status frames every 100 ms);
//   stepping   30 s of motions at up to 2000 Hz, back and forth, the lease renewed every 250 ms;
//   2000 Hz    one motion at 2000 Hz: the spacing of STEP rising edges once the ramp has
//   25 Hz      reached the rate, against 1/rate + the 10 us pulse width; the shortest pulse.
// The first two give virtual seconds per wall second. Prints one line per workload, or with
// --json one JSON object holding every figure.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"
#include "motor_mode.h" // MODE_JOG
#include "view.h"       // vb::View
#include "virtual_board.h"

namespace {

using nlohmann::json;

constexpr std::uint32_t kRunMs = 30000;
constexpr std::uint32_t kKeepEveryMs = 250;
constexpr std::uint32_t kWindowMs = 2000;    // measured stretch once the rate is reached
constexpr auto kCyclesPerUs = static_cast<double>(vb::kCyclesPerUs);
constexpr double kPulseWidthUs = 10.0;       // the step pulse's high time
constexpr std::uint32_t kRampWaitMs = 30000; // bound on the wait for the ramp's end

double Microseconds(std::uint64_t cycles) {
  return static_cast<double>(cycles) / kCyclesPerUs;
}

// A RUN with the whole travel open to it, so only its budgets end it.
void StartRun(std::uint32_t id, int direction, std::uint32_t rateHz) {
  vb::Send("RUN " + std::to_string(id) + " " + std::to_string(direction) + " " +
           std::to_string(rateHz) + " 20000 30000\n");
}

void Idle() {
  vb::RunForMs(kRunMs);
}

// Back and forth over the widest travel, 20000 steps a motion, starting the next motion as
// soon as one has ended.
void Stepping() {
  vb::Send("LIMIT 1 20000\n");
  std::uint32_t id = 1;
  int direction = -1;
  for (std::uint32_t ms = 0; ms < kRunMs; ms += kKeepEveryMs) {
    if (vb::View().motorMode != MODE_JOG) {
      ++id;
      direction = -direction;
      StartRun(id, direction, 2000);
    } else {
      vb::Send("KEEP " + std::to_string(id) + "\n");
    }
    vb::RunForMs(kKeepEveryMs);
  }
}

json Speed(void (*workload)()) {
  const auto start = std::chrono::steady_clock::now();
  workload();
  const double wallS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double virtualS = static_cast<double>(vb::Cycles()) / 80e6;
  return {{"virtual_s", virtualS},
          {"wall_s", wallS},
          {"virtual_per_wall", virtualS / wallS},
          {"edges", vb::Edges().size()},
          {"bytes_sent", vb::TxLog().size()}};
}

// Rising and falling STEP edges after a given cycle, in time order.
struct StepEdges {
  std::vector<std::uint64_t> rises;
  std::vector<std::uint64_t> pulseCycles; // high time of each pulse that has ended
};

StepEdges Step_Edges(std::uint64_t fromCycle) {
  StepEdges edges;
  std::uint64_t risenAt = 0;
  bool high = false;
  for (const vb::Edge &edge : vb::Edges()) {
    if (edge.pin != vb::Pin::Step) continue;
    if (edge.level == 1U) {
      risenAt = edge.cycle;
      high = true;
      if (edge.cycle >= fromCycle) edges.rises.push_back(edge.cycle);
    } else if (high) {
      high = false;
      edges.pulseCycles.push_back(edge.cycle - risenAt);
    }
  }
  return edges;
}

// Runs with the lease kept until the rate is reached; returns the cycle it was seen at.
std::uint64_t RampTo(std::uint32_t id, std::uint32_t rateHz) {
  for (std::uint32_t ms = 0; ms < kRampWaitMs; ms += kKeepEveryMs) {
    if (vb::View().currentRateHz == rateHz) return vb::Cycles();
    vb::Send("KEEP " + std::to_string(id) + "\n");
    vb::RunForMs(kKeepEveryMs);
  }
  return vb::Cycles();
}

json Spacing(std::uint32_t rateHz) {
  vb::Send("LIMIT 1 20000\n");
  StartRun(2, 1, rateHz);
  const std::uint64_t reached = RampTo(2, rateHz);
  for (std::uint32_t ms = 0; ms < kWindowMs; ms += kKeepEveryMs) {
    vb::Send("KEEP 2\n");
    vb::RunForMs(kKeepEveryMs);
  }
  const StepEdges edges = Step_Edges(reached);
  std::vector<double> gapsUs;
  for (std::size_t i = 1; i < edges.rises.size(); ++i) {
    gapsUs.push_back(Microseconds(edges.rises[i] - edges.rises[i - 1]));
  }
  const double expectedUs = 1e6 / rateHz + kPulseWidthUs;
  json result{{"rate_hz", rateHz}, {"expected_us", expectedUs}, {"gaps", gapsUs.size()}};
  if (!gapsUs.empty()) {
    double sum = 0;
    for (double gap : gapsUs)
      sum += gap;
    const double mean = sum / static_cast<double>(gapsUs.size());
    result["min_us"] = *std::min_element(gapsUs.begin(), gapsUs.end());
    result["mean_us"] = mean;
    result["max_us"] = *std::max_element(gapsUs.begin(), gapsUs.end());
    result["error_percent"] = 100.0 * (mean - expectedUs) / expectedUs;
  }
  if (!edges.pulseCycles.empty()) {
    result["shortest_pulse_us"] =
        Microseconds(*std::min_element(edges.pulseCycles.begin(), edges.pulseCycles.end()));
  }
  return result;
}

// Runs one workload on a freshly booted board in a child; its result comes back as JSON.
json InChild(const std::function<json()> &workload) {
  int fds[2];
  if (pipe(fds) != 0) return {{"error", "pipe"}};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    vb::Boot();
    const std::string text = workload().dump();
    const bool written =
        write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{"error", "workload failed"}};
  return json::parse(text);
}

void PrintSpeed(const char *name, const json &r) {
  std::printf(
      "%-9s %5.1f virtual s in %6.3f wall s: %6.1f virtual s per wall s (%zu edges, "
      "%zu bytes sent)\n",
      name, r.value("virtual_s", 0.0), r.value("wall_s", 0.0), r.value("virtual_per_wall", 0.0),
      r.value("edges", std::size_t{0}), r.value("bytes_sent", std::size_t{0}));
}

void PrintSpacing(const json &r) {
  std::printf(
      "%4u Hz   %zu gaps between rising edges: min %.3f, mean %.3f, max %.3f us against "
      "1/rate + pulse width %.3f us (%+.3f %%); shortest pulse %.3f us\n",
      r.value("rate_hz", 0U), r.value("gaps", std::size_t{0}), r.value("min_us", 0.0),
      r.value("mean_us", 0.0), r.value("max_us", 0.0), r.value("expected_us", 0.0),
      r.value("error_percent", 0.0), r.value("shortest_pulse_us", 0.0));
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Step timing of the controller on the virtual board, and its speed."};
  bool asJson = false;
  app.add_flag("--json", asJson, "print one JSON object instead of the lines");
  CLI11_PARSE(app, argc, argv);

  const json report{{"idle", InChild([] { return Speed(Idle); })},
                    {"stepping", InChild([] { return Speed(Stepping); })},
                    {"rate_2000", InChild([] { return Spacing(2000); })},
                    {"rate_25", InChild([] { return Spacing(25); })}};
  if (asJson) {
    std::printf("%s\n", report.dump(2).c_str());
  } else {
    PrintSpeed("idle", report["idle"]);
    PrintSpeed("stepping", report["stepping"]);
    PrintSpacing(report["rate_2000"]);
    PrintSpacing(report["rate_25"]);
  }
  const bool failed =
      std::any_of(report.begin(), report.end(), [](const json &r) { return r.contains("error"); });
  return failed ? 1 : 0;
}
