// fq-storm: a seeded storm of plausible host and operator behaviour against the controller on
// the virtual board, with the invariant monitor checking every pass.
//
// The storm is a series of power-ons (each a vb::Reset, sometimes with the tick near its wrap
// or the button held, and the cycle counter set near its wrap after boot), each lived for a
// random stretch of virtual time. Within one, a host sends command lines (well formed and
// not, fresh and stale ids, every command), keeps its motions' leases early, on the edge, late
// or not at all, and reads the frames for the ids; an operator presses, bounces and glitches
// the button; the line takes framing and noise faults; stretches of slow passes overrun the
// receiver; and the host sometimes pulls the power mid-motion. Everything comes from one
// pseudo-random sequence seeded by --seed, so a seed that breaks reproduces exactly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "cli.h"
#include "monitor.h"
#include "scenario.h"
#include "virtual_board.h"

namespace {

using vb::kCyclesPerMs;
constexpr std::uint32_t kRealisticCost = 20; // core cycles per seam access: passes of a few us

struct Settings {
  std::uint64_t seed = 1;
  std::uint64_t passes = 10000000;
  bool quiet = false;
  bool trace = false;
};
Settings settings;

// Every break is printed with what is needed to run the same storm again.
void ReportBreak(const monitor::Break &broken) {
  std::fprintf(stderr, "%s", broken.Report().c_str());
  std::fprintf(stderr,
               "storm: seed %llu broke it; reproduce with: fq-storm --seed %llu --passes %llu\n",
               static_cast<unsigned long long>(settings.seed),
               static_cast<unsigned long long>(settings.seed),
               static_cast<unsigned long long>(settings.passes));
  std::fflush(stderr);
  std::abort();
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Uniform in low..high, both included. Taken by modulo from the 64-bit engine, which is
  // the same everywhere, so a seed means the same storm on every machine.
  std::uint64_t In(std::uint64_t low, std::uint64_t high) {
    return low + engine_() % (high - low + 1);
  }
  bool Chance(std::uint32_t percent) { return In(1, 100) <= percent; }
  // Spread over orders of magnitude: as many small values as large ones.
  std::uint64_t Wide(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t top = In(low, high);
    return In(low, top);
  }

 private:
  std::mt19937_64 engine_;
};

enum class Event : std::uint8_t { Host, Keep, Button, FastAgain, PowerCut };

struct Timed {
  std::uint64_t at; // virtual cycle
  Event event;
  std::uint64_t serial; // ties keep their order
  bool operator>(const Timed &other) const {
    return at != other.at ? at > other.at : serial > other.serial;
  }
};

// How the host renews the lease of the motion it started last.
enum class KeepPolicy : std::uint8_t { Early, Edge, Late, None };

struct Counts {
  std::uint64_t powerOns = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint64_t starts = 0;
  std::uint64_t presses = 0;
  std::uint64_t faults = 0;
};

class Storm {
 public:
  explicit Storm(std::uint64_t seed) : rng_(seed) {}

  void PowerOn(bool first);
  // Lives one power-on until its end, the power cut or the pass budget.
  void Live(const monitor::Monitor &m);
  const Counts &Totals() const { return counts_; }

 private:
  void At(std::uint64_t delayMs, Event event);
  void Send(const std::string &line);
  void ReadFrames();
  void HostAction();
  void Keep();
  void ButtonStep();
  void SendMotion(const char *word, std::uint32_t rateCap);
  std::string Id(bool mostlyFresh);
  std::string Malformed();

  Random rng_;
  Counts counts_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> events_;
  std::uint64_t serial_ = 0;
  bool ended_ = false;
  // what the host knows from the frames
  std::size_t txRead_ = 0;
  std::string frame_;
  std::uint32_t knownLast_ = 0;
  bool knownMoving_ = false;   // the last status frame showed a motion running
  std::uint32_t sentLast_ = 0; // the highest id the host has sent since power-on
  std::uint32_t keptId_ = 0;
  KeepPolicy policy_ = KeepPolicy::None;
  // the button's planned sequence: levels and how long each lasts
  std::vector<std::pair<std::uint8_t, std::uint32_t>> buttonPlan_;
};

void Storm::At(std::uint64_t delayMs, Event event) {
  events_.push({vb::Cycles() + delayMs * kCyclesPerMs, event, serial_++});
}

void Storm::Send(const std::string &line) {
  if (settings.trace) {
    std::printf("%12.6f send %s", static_cast<double>(vb::Cycles()) / 80e6, line.c_str());
  }
  vb::Send(line);
  ++counts_.lines;
  counts_.bytes += line.size();
}

void Storm::PowerOn(bool first) {
  vb::Options options;
  options.accessCostCycles = kRealisticCost;
  if (rng_.Chance(25))
    options.startTickMs = 0xFFFFFFFFU - static_cast<std::uint32_t>(rng_.In(0, 3000));
  else
    options.startTickMs = static_cast<std::uint32_t>(rng_.In(0, 100000));
  const bool held = rng_.Chance(12);
  options.buttonLevel = held ? 0 : 1;
  if (first)
    vb::Boot(options);
  else
    vb::Reset(options);
  ++counts_.powerOns;
  events_ = {};
  ended_ = false;
  txRead_ = 0;
  frame_.clear();
  knownLast_ = 0;
  knownMoving_ = false;
  sentLast_ = 0;
  keptId_ = 0;
  policy_ = KeepPolicy::None;
  buttonPlan_.clear();
  vb::RunForMs(1);
  if (rng_.Chance(25)) {
    vb::SetCycleCounter(0xFFFFFFFFU - static_cast<std::uint32_t>(rng_.In(0, 300 * kCyclesPerMs)));
  }
  if (held) {
    buttonPlan_.push_back({1, 0});
    At(rng_.In(0, 2000), Event::Button);
  }
  At(rng_.In(0, 50), Event::Host);
  At(rng_.Wide(200, 60000), Event::PowerCut);
}

// The host reads the frames as they come, as a real one would, for the last id consumed.
void Storm::ReadFrames() {
  const std::vector<vb::TxByte> &tx = vb::TxLog();
  for (; txRead_ < tx.size(); ++txRead_) {
    frame_.push_back(static_cast<char>(tx[txRead_].value));
    if (tx[txRead_].value != '\n') continue;
    if (settings.trace)
      std::printf("%12.6f frame %s", static_cast<double>(vb::Cycles()) / 80e6, frame_.c_str());
    if (const auto status = scenario::ParseStatus(frame_)) {
      knownLast_ = status->last;
      knownMoving_ = status->mode == "JOG" || status->mode == "LOAD";
    }
    frame_.clear();
  }
}

// Mostly the next id after the highest the host knows of (sent or reported); sometimes stale,
// the largest, not positive, or far ahead.
std::string Storm::Id(bool mostlyFresh) {
  if (mostlyFresh && rng_.Chance(85)) {
    sentLast_ = std::max(knownLast_, sentLast_) + static_cast<std::uint32_t>(rng_.In(1, 3));
    return std::to_string(sentLast_);
  }
  switch (rng_.In(0, 4)) {
    case 0:
      return std::to_string(knownLast_);
    case 1:
      return std::to_string(knownLast_ > 5 ? knownLast_ - rng_.In(1, 5) : 1);
    case 2: // the largest id makes every later id stale for the rest of the power-on
      return rng_.Chance(5) ? "2147483647" : std::to_string(knownLast_ + 1);
    case 3:
      return rng_.Chance(50) ? "0" : "-3";
    default:
      return std::to_string(knownLast_ + rng_.In(1, 1000));
  }
}

void Storm::SendMotion(const char *word, std::uint32_t rateCap) {
  const std::string id = Id(true);
  const char *dirs[] = {"1", "-1", "+1", "-01", "0", "2"};
  const std::string dir = dirs[rng_.Chance(92) ? rng_.In(0, 1) : rng_.In(2, 5)];
  const std::uint64_t rate =
      rng_.Chance(95) ? rng_.Wide(1, rateCap) : rng_.In(0, 1) * (rateCap + 1);
  const std::uint64_t steps = rng_.Chance(95) ? rng_.Wide(1, 20000) : rng_.In(0, 1) * 20001;
  const std::uint64_t ms = rng_.Chance(95) ? rng_.Wide(100, 30000) : (rng_.Chance(50) ? 99 : 30001);
  Send(std::string(word) + " " + id + " " + dir + " " + std::to_string(rate) + " " +
       std::to_string(steps) + " " + std::to_string(ms) + (rng_.Chance(10) ? "\r\n" : "\n"));
  ++counts_.starts;
  keptId_ = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
  policy_ = static_cast<KeepPolicy>(rng_.In(0, 3));
  At(rng_.In(0, 300), Event::Keep);
}

std::string Storm::Malformed() {
  switch (rng_.In(0, 7)) {
    case 0: { // printable garbage
      std::string text;
      for (std::uint64_t n = rng_.In(1, 40); n > 0; --n)
        text.push_back(static_cast<char>(rng_.In(0x20, 0x7E)));
      return text + "\n";
    }
    case 1: // one line too long
      return std::string(rng_.In(96, 160), static_cast<char>(rng_.In('A', 'Z'))) + "\n";
    case 2: { // a control or high byte inside a line
      std::string line = "RUN " + std::to_string(knownLast_ + 1) + " 1 800 400 5000";
      const char bad[] = {'\t', '\0', '\x7F', '\x80', '\xFF', '\x1B'};
      line.insert(rng_.In(0, line.size()), 1, bad[rng_.In(0, 5)]);
      return line + "\n";
    }
    case 3:
      return "RUN " + std::to_string(knownLast_ + 1) + " 1 8x0 400 5000\n";
    case 4:
      return "LIMIT " + std::to_string(knownLast_ + 1) + " -2147483648\n";
    case 5:
      return "HELLO 1 2 3 4 5 6 7\n";
    case 6:
      return rng_.Chance(50) ? "run 1 1 800 400 5000\n" : "KEEP\n";
    default:
      return "S\rTOP  \t " + Id(true) + "  \n";
  }
}

void Storm::HostAction() {
  ReadFrames();
  // While its motion runs, a host mostly lets it run, renewing the lease; while none runs,
  // it often starts one.
  std::uint64_t pick = rng_.In(1, 100);
  if (knownMoving_ && rng_.Chance(75)) pick = 100;
  if (!knownMoving_ && rng_.Chance(25)) pick = 1;
  if (pick <= 26) {
    SendMotion("RUN", 2000);
  } else if (pick <= 34) {
    SendMotion("LOAD", 50);
  } else if (pick <= 40) {
    Send("STOP " + Id(true) + "\n");
  } else if (pick <= 44) {
    Send("RELEASE " + Id(true) + "\n");
  } else if (pick <= 48) {
    Send("ZERO " + Id(true) + "\n");
  } else if (pick <= 53) {
    const std::uint64_t limit = rng_.Chance(90) ? rng_.Wide(1, 20000) : rng_.In(0, 1) * 20001;
    Send("LIMIT " + Id(true) + " " + std::to_string(limit) + "\n");
  } else if (pick <= 57) {
    Send("HELLO\n");
  } else if (pick <= 61) {
    Send("STATUS\n");
  } else if (pick <= 70) {
    Send(Malformed());
  } else if (pick <= 74 && buttonPlan_.empty()) { // a press, bouncing at first
    ++counts_.presses;
    for (std::uint64_t n = rng_.In(0, 4); n > 0; --n) {
      buttonPlan_.push_back({0, static_cast<std::uint32_t>(rng_.In(1, 8))});
      buttonPlan_.push_back({1, static_cast<std::uint32_t>(rng_.In(1, 8))});
    }
    buttonPlan_.push_back({0, static_cast<std::uint32_t>(rng_.Wide(40, 3000))});
    buttonPlan_.push_back({1, 0});
    At(0, Event::Button);
  } else if (pick <= 77 && buttonPlan_.empty()) { // a glitch shorter than the debounce
    buttonPlan_.push_back({0, static_cast<std::uint32_t>(rng_.In(1, 39))});
    buttonPlan_.push_back({1, 0});
    At(0, Event::Button);
  } else if (pick <= 81) { // a byte damaged on the line, in a line or between lines
    ++counts_.faults;
    const std::string line = "KEEP " + std::to_string(keptId_) + "\n";
    const std::size_t at = rng_.In(0, line.size());
    vb::Send(line.substr(0, at));
    vb::SendByte(static_cast<std::uint8_t>(rng_.In(0, 255)),
                 rng_.Chance(50) ? vb::LineFault::Framing : vb::LineFault::Noise);
    vb::Send(line.substr(at));
  } else if (pick <= 83) { // passes too slow for the line: bytes overrun
    vb::SetAccessCost(static_cast<std::uint32_t>(rng_.In(300, 3000)));
    At(rng_.In(2, 200), Event::FastAgain);
  }
  At(rng_.Chance(70) ? rng_.In(0, 120) : rng_.Wide(100, 2500), Event::Host);
}

// Lease renewals by policy: well inside 750 ms, around it, past it, or none.
void Storm::Keep() {
  std::uint64_t next = 0;
  switch (policy_) {
    case KeepPolicy::Early:
      next = rng_.In(50, 600);
      break;
    case KeepPolicy::Edge:
      next = rng_.In(735, 765);
      break;
    case KeepPolicy::Late:
      next = rng_.In(760, 1500);
      break;
    case KeepPolicy::None:
      return;
  }
  if (rng_.Chance(3)) policy_ = KeepPolicy::None; // the host goes quiet
  Send("KEEP " + std::to_string(keptId_) + "\n");
  At(next, Event::Keep);
}

void Storm::ButtonStep() {
  if (buttonPlan_.empty()) return;
  const auto [level, lastsMs] = buttonPlan_.front();
  buttonPlan_.erase(buttonPlan_.begin());
  vb::SetButton(level);
  if (!buttonPlan_.empty()) At(lastsMs, Event::Button);
}

void Storm::Live(const monitor::Monitor &m) {
  while (!ended_ && m.PassesChecked() < settings.passes) {
    const Timed next = events_.top();
    events_.pop();
    if (next.at > vb::Cycles()) vb::RunForCycles(next.at - vb::Cycles());
    switch (next.event) {
      case Event::Host:
        HostAction();
        break;
      case Event::Keep:
        Keep();
        break;
      case Event::Button:
        ButtonStep();
        break;
      case Event::FastAgain:
        vb::SetAccessCost(kRealisticCost);
        break;
      case Event::PowerCut:
        ended_ = true;
        break;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Seeded storm against the controller on the virtual board, monitor on."};
  app.add_option("--seed", settings.seed, "pseudo-random seed; the same seed, the same storm");
  app.add_option("--passes", settings.passes, "stop once this many passes have been checked");
  app.add_flag("--quiet", settings.quiet, "print only the summary line");
  app.add_flag("--trace", settings.trace, "print every line sent and every frame read, timed");
  CLI11_PARSE(app, argc, argv);

  monitor::Monitor m;
  monitor::Install(m, ReportBreak);
  Storm storm(settings.seed);
  for (bool first = true; m.PassesChecked() < settings.passes; first = false) {
    storm.PowerOn(first);
    storm.Live(m);
    if (!settings.quiet) {
      std::printf("power-on %llu: %llu passes checked so far\n",
                  static_cast<unsigned long long>(storm.Totals().powerOns),
                  static_cast<unsigned long long>(m.PassesChecked()));
    }
  }
  const Counts &c = storm.Totals();
  std::printf(
      "storm seed %llu: %llu passes checked, %llu power-ons, %llu lines (%llu bytes), %llu "
      "motion requests, %llu pulses, %llu frames, %llu presses, %llu line faults, 0 breaks\n",
      static_cast<unsigned long long>(settings.seed),
      static_cast<unsigned long long>(m.PassesChecked()),
      static_cast<unsigned long long>(c.powerOns), static_cast<unsigned long long>(c.lines),
      static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.starts),
      static_cast<unsigned long long>(m.PulsesChecked()),
      static_cast<unsigned long long>(m.FramesChecked()),
      static_cast<unsigned long long>(c.presses), static_cast<unsigned long long>(c.faults));
  return 0;
}
