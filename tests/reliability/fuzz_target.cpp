// fq-fuzz: libFuzzer target; each input drives a freshly reset controller on the virtual board,
// the invariant monitor checking every pass.
//
// An input is a byte stream. A byte below 0xF0 goes onto USART2's receive line as it is (so a
// command line is an input as it stands, and the dictionary's words splice in whole); the
// line delivers queued bytes back to back at 115200 baud while time passes. A byte 0xF0..0xF9
// is an operation on the board that takes the next byte, a, as its argument:
//
//   F0 a  let a + 1 ms pass                 F5 a  a on the line as data (for a >= 0xF0)
//   F1 a  let (a + 1) x 4 ms pass           F6 a  seam access cost kCosts[a % 6] from now on:
//   F2 a  button level a & 1                      slow passes overrun the receiver
//   F3 a  a on the line with a framing error F7 a  let the line drain, then a ms more
//   F4 a  a on the line with a noise error   F8 a  cycle counter a x 1 ms short of its wrap,
//   F9 a  power cycle: tick a x 16 ms short        while no motion runs and no pulse is high
//         of its wrap, button as it is now
//
// 0xFA..0xFF are data bytes too. After the last byte the line drains and 20 ms pass, so the
// input's last bytes act and are checked. Virtual time per input is capped, which keeps
// every input short in wall time; the bytes after the cap are not executed and not counted.
//
// The board boots once per process; every input starts with vb::Reset, which restores the
// firmware's data as linked and sends its thread back to main (see firmware_image.cpp).
// A monitor break aborts, which libFuzzer records as a crash with its input. At exit the
// harness prints its own counts: inputs, bytes fuzzed (input bytes executed), bytes put on
// the line (delivered to the receiver), passes checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "monitor.h"
#include "view.h" // vb::View
#include "virtual_board.h"

namespace {

using vb::kCyclesPerMs;
constexpr std::uint64_t kMaxInputMs = 1500; // virtual time one input may use
// Core cycles per seam access. 300 keeps even a busy pass (a line executed, a frame
// formatted: some 20 accesses) below a character time, 6944 cycles, so the receiver keeps
// up, while idle passes, the bulk of the time, stay few; 20 is about the chip's own pace;
// 1200 and up overrun the receiver.
constexpr std::uint32_t kCost = 300;
constexpr std::uint32_t kCosts[] = {kCost, 20, 60, 400, 1200, 3000};
constexpr std::uint32_t kDrainStepMs = 5;

struct Totals {
  std::uint64_t inputs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lineBytes = 0;
  std::uint64_t overrun = 0;
};
Totals totals;
monitor::Monitor checker;

void PrintTotals() {
  std::fprintf(stderr,
               "fq-fuzz: %llu inputs, %llu bytes fuzzed, %llu bytes on the line (%llu lost to "
               "overrun), %llu passes checked, %llu frames checked, %llu pulses checked\n",
               static_cast<unsigned long long>(totals.inputs),
               static_cast<unsigned long long>(totals.bytes),
               static_cast<unsigned long long>(totals.lineBytes),
               static_cast<unsigned long long>(totals.overrun),
               static_cast<unsigned long long>(checker.PassesChecked()),
               static_cast<unsigned long long>(checker.FramesChecked()),
               static_cast<unsigned long long>(checker.PulsesChecked()));
}

// Runs virtual time, within what is left of the input's budget (power cycles included).
class Clock {
 public:
  void Run(std::uint64_t ms) {
    const std::uint64_t granted = ms < kMaxInputMs - usedMs_ ? ms : kMaxInputMs - usedMs_;
    usedMs_ += granted;
    if (granted > 0) vb::RunForCycles(granted * kCyclesPerMs);
  }
  bool Spent() const { return usedMs_ >= kMaxInputMs; }
  void Drain(std::uint64_t thenMs) {
    while (vb::PendingRx() > 0 && usedMs_ < kMaxInputMs)
      Run(kDrainStepMs);
    Run(thenMs);
  }

 private:
  std::uint64_t usedMs_ = 0;
};

void Put(std::uint8_t byte, vb::LineFault fault = vb::LineFault::None) {
  vb::SendByte(byte, fault);
  ++totals.lineBytes;
}

// Takes the line's counts of this power-on into the totals: queued bytes not yet delivered
// are not counted as on the line, the bytes lost to overrun are.
void LineDone() {
  totals.lineBytes -= vb::PendingRx();
  totals.overrun += vb::RxLost();
}

bool Idle() {
  const ControllerView v = vb::View();
  return v.motorMode != MODE_JOG && v.motorMode != MODE_LOAD && !v.stepPulseHigh;
}

void Operate(std::uint8_t op, std::uint8_t a, Clock &clock) {
  switch (op) {
    case 0xF0:
      clock.Run(a + 1U);
      break;
    case 0xF1:
      clock.Run((a + 1U) * 4U);
      break;
    case 0xF2:
      vb::SetButton(a & 1U);
      break;
    case 0xF3:
      Put(a, vb::LineFault::Framing);
      break;
    case 0xF4:
      Put(a, vb::LineFault::Noise);
      break;
    case 0xF5:
      Put(a);
      break;
    case 0xF6:
      vb::SetAccessCost(kCosts[a % 6]);
      break;
    case 0xF7:
      clock.Drain(a);
      break;
    case 0xF8:
      if (Idle()) vb::SetCycleCounter(0xFFFFFFFFU - a * static_cast<std::uint32_t>(kCyclesPerMs));
      break;
    default: // 0xF9
      LineDone();
      vb::Reset({.accessCostCycles = kCost,
                 .startTickMs = 0xFFFFFFFFU - a * 16U,
                 .buttonLevel = vb::PinLevel(vb::Pin::Button)});
      break;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  monitor::Install(checker);
  vb::Boot();
  std::atexit(PrintTotals);
  return 0;
}

// A long run split over processes gives each its share of bytes (FQ_FUZZ_BYTES): a process
// that has fuzzed its share prints its counts and ends.
std::uint64_t ByteGoal() {
  const char *goal = std::getenv("FQ_FUZZ_BYTES");
  return goal == nullptr ? 0 : std::strtoull(goal, nullptr, 10);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::uint64_t byteGoal = ByteGoal();
  vb::Reset({.accessCostCycles = kCost});
  ++totals.inputs;
  Clock clock;
  std::size_t i = 0;
  for (; i < size && !clock.Spent(); ++i) {
    const std::uint8_t byte = data[i];
    if (byte < 0xF0U || byte > 0xF9U) {
      Put(byte);
    } else if (i + 1 < size) {
      Operate(byte, data[i + 1], clock);
      ++i;
    }
  }
  clock.Drain(20);
  totals.bytes += i; // the rest of an input past its time budget is not executed
  LineDone();
  if (byteGoal != 0 && totals.bytes >= byteGoal) {
    PrintTotals();
    std::_Exit(0); // not exit: libFuzzer takes an exit from inside an input for a failure
  }
  return 0;
}
