// Value change dump (IEEE 1364) of the virtual board's pin trace, for any waveform viewer.
#include <algorithm>
#include <fstream>

#include "board_state.h"

namespace vb {

namespace {

struct VcdSignal {
  Pin pin;
  char id;
  const char *name;
};

constexpr VcdSignal kSignals[] = {
    {Pin::Step, '!', "STEP"}, {Pin::Dir, '"', "DIR"},       {Pin::Enable, '#', "ENABLE"},
    {Pin::Led, '$', "LED"},   {Pin::Button, '%', "BUTTON"},
};
constexpr int kSignalCount = 5;

// One time unit is 12.5 ns: exact in picoseconds.
constexpr std::uint64_t kPsPerUnit = 12500;

struct Timescale {
  std::uint64_t ps;
  const char *text;
};

constexpr Timescale kTimescales[] = {
    {1, "1 ps"},           {10, "10 ps"},        {100, "100 ps"},        {1000, "1 ns"},
    {10000, "10 ns"},      {100000, "100 ns"},   {1000000, "1 us"},      {10000000, "10 us"},
    {100000000, "100 us"}, {1000000000, "1 ms"}, {10000000000, "10 ms"}, {100000000000, "100 ms"},
};

const char *TimescaleText(std::uint64_t resolutionPs) {
  for (const Timescale &t : kTimescales) {
    // cppcheck-suppress useStlAlgorithm ; a plain scan of twelve rows says it more simply
    if (t.ps == resolutionPs) return t.text;
  }
  return nullptr;
}

int IndexOf(Pin pin) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i].pin == pin) return i;
  }
  return 0;
}

void WriteHeader(std::ostream &out, const char *timescale) {
  out << "$version fen-quill virtual board $end\n";
  out << "$timescale " << timescale << " $end\n";
  out << "$scope module board $end\n";
  for (const VcdSignal &sig : kSignals)
    out << "$var wire 1 " << sig.id << ' ' << sig.name << " $end\n";
  out << "$upscope $end\n";
  out << "$enddefinitions $end\n";
}

// Levels at power-on: the outputs start low, the button as the options set it.
void WriteInitialValues(std::ostream &out, std::uint8_t buttonLevel) {
  out << "#0\n$dumpvars\n";
  for (const VcdSignal &sig : kSignals) {
    const int level = sig.pin == Pin::Button ? (buttonLevel != 0U ? 1 : 0) : 0;
    out << level << sig.id << '\n';
  }
  out << "$end\n";
}

// Edge times in steps of the resolution, rounded to the nearest step, with two guards that
// make a coarse trace still true to the order of events: a time never goes back (no two edges
// change places), and each signal's edges keep distinct times (no pulse collapses to
// nothing). At 1 ps every time is exact and neither guard ever acts.
class Stamper {
 public:
  explicit Stamper(std::uint64_t resolutionPs) : resolutionPs_(resolutionPs) {}

  std::uint64_t Stamp(std::uint64_t cycle, int signal) {
    const std::uint64_t rounded = (cycle * kPsPerUnit + resolutionPs_ / 2) / resolutionPs_;
    last_ = std::max({rounded, last_, signalLast_[signal] + 1});
    signalLast_[signal] = last_;
    return last_;
  }

  std::uint64_t End(std::uint64_t cycle) const {
    return std::max((cycle * kPsPerUnit + resolutionPs_ / 2) / resolutionPs_, last_);
  }

 private:
  std::uint64_t resolutionPs_;
  std::uint64_t last_ = 0;
  std::uint64_t signalLast_[kSignalCount] = {}; // the initial values are stamped 0
};

} // namespace

bool WriteVcd(const std::string &path, std::uint64_t resolutionPs) {
  const char *timescale = TimescaleText(resolutionPs);
  if (timescale == nullptr) return false;
  const detail::State &s = detail::BoardState();
  std::ofstream out(path);
  if (!out) return false;
  WriteHeader(out, timescale);
  WriteInitialValues(out, s.options.buttonLevel);
  Stamper stamper(resolutionPs);
  std::uint64_t written = 0;
  for (const Edge &edge : s.edges) {
    const int signal = IndexOf(edge.pin);
    const std::uint64_t time = stamper.Stamp(edge.cycle, signal);
    if (time != written) out << '#' << time << '\n';
    written = time;
    out << static_cast<int>(edge.level) << kSignals[signal].id << '\n';
  }
  const std::uint64_t end = stamper.End(s.now);
  if (end != written) out << '#' << end << '\n';
  out.flush();
  return static_cast<bool>(out);
}

} // namespace vb
