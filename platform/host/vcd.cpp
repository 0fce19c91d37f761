// Value change dump (IEEE 1364) of the virtual board's pin trace, for any waveform viewer.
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

// One time unit is 12.5 ns; the dump counts in picoseconds so that every edge is exact.
constexpr std::uint64_t kPsPerUnit = 12500;

char IdOf(Pin pin) {
  for (const VcdSignal &sig : kSignals) {
    // cppcheck-suppress useStlAlgorithm ; a plain scan of five signals says it more simply
    if (sig.pin == pin) return sig.id;
  }
  return '?';
}

void WriteHeader(std::ostream &out) {
  out << "$version fen-quill virtual board $end\n";
  out << "$timescale 1 ps $end\n";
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

} // namespace

bool WriteVcd(const std::string &path) {
  const detail::State &s = detail::Get();
  std::ofstream out(path);
  if (!out) return false;
  WriteHeader(out);
  WriteInitialValues(out, s.options.buttonLevel);
  std::uint64_t stamped = 0;
  for (const Edge &edge : s.edges) {
    if (edge.cycle != stamped) {
      out << '#' << edge.cycle * kPsPerUnit << '\n';
      stamped = edge.cycle;
    }
    out << static_cast<int>(edge.level) << IdOf(edge.pin) << '\n';
  }
  if (s.now != stamped) out << '#' << s.now * kPsPerUnit << '\n';
  out.flush();
  return static_cast<bool>(out);
}

} // namespace vb
