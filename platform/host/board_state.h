// Inside the virtual board: its state, the per-access clock step and the models behind it.
//
// Time is one 64-bit count of 12.5 ns units (a core cycle at 80 MHz) since power-on. Every
// seam access first charges its cost and, only when the count has reached `stopAt` (the next
// peripheral event or the run target), takes the slow path that updates SysTick and USART2
// and decides whether to hand control back to the test. Nothing else is on the hot path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "virtual_board.h"

extern std::uint32_t uwTick; // the HAL tick, advanced by the SysTick model

namespace vb::detail {

constexpr std::uint32_t kResetClockHz = 4000000;
constexpr std::uint32_t kBaud = 115200;
constexpr std::uint64_t kNever = UINT64_MAX;

struct RxByte {
  std::uint8_t value;
  LineFault fault;
  bool overrunAfter = false; // bytes after it were lost to a full line: ORE on its arrival
};

struct Usart {
  bool enabled = false;
  std::uint64_t charUnits = 0; // one 10-bit character on the line
  // receive side
  std::deque<RxByte> rxQueue;      // bytes still on the line
  std::uint64_t rxNextArrival = 0; // stop bit of rxQueue.front() ends here
  std::uint64_t rxLineFreeAt = 0;  // stop bit of the last delivered byte
  std::uint8_t rdr = 0;
  bool rxne = false;
  std::uint32_t errorFlags = 0; // FE, NE, ORE bits of ISR
  bool lastIsrClean = false;    // the latest ISR read showed no error flag
  std::uint64_t rxLost = 0;
  // transmit side
  bool tdrFull = false;
  std::uint8_t tdr = 0;
  bool shiftBusy = false;
  std::uint8_t shiftByte = 0;
  std::uint64_t shiftEnd = 0; // stop bit of shiftByte ends here
  std::vector<TxByte> txLog;
  std::uint64_t tdrWrites = 0;
  std::uint64_t tdrOverwrites = 0;
};

struct Dwt {
  std::uint32_t demcr = 0;
  std::uint32_t ctrl = 0;
  std::uint32_t value = 0;   // count at refTime
  std::uint64_t refTime = 0; // time of the last write, enable or clock change
};

// Whose turn it is, test or firmware. Kept apart from State, which a reset replaces whole.
struct Handoff {
  std::mutex mutex;
  std::condition_variable wake;
  bool firmwareTurn = false;
};

struct State {
  Options options;
  bool booted = false;
  // time
  std::uint64_t now = 0;
  std::uint64_t stopAt = 0; // the slow path runs once now reaches this
  std::uint64_t target = 0; // the present run ends at the first access at or after this
  std::uint32_t unitsPerCycle = kCyclesPerSecond / kResetClockHz;
  bool fullClock = false; // core at 80 MHz: one core cycle per unit, no divide needed
  std::uint64_t accessUnits = 0;
  // run conditions besides the target
  const std::function<bool()> *until = nullptr;
  bool untilMet = false;
  int watchTxValue = -1; // stop once a byte of this value has left the transmitter
  bool watchTxSeen = false;
  // SysTick
  bool tickRunning = false;
  std::uint64_t nextTick = kNever;
  // pins: levels indexed by Pin, plus the output registers of the three ports
  std::uint8_t levels[5] = {0, 0, 0, 0, 1};
  std::uint16_t odr[3] = {0, 0, 0};
  std::vector<Edge> edges;
  std::uint64_t buttonReads = 0;
  std::uint64_t rdrReads = 0;
  std::uint64_t rdrCleanReads = 0; // of them, after an ISR read that showed no error flag
  // the pass hook, run at every read of BUTTON_PIN (once per pass of the super-loop)
  void (*passHook)(void *context) = nullptr;
  void *passHookContext = nullptr;
  // set by Reset: the parked firmware leaves main at once and starts over
  bool resetRequested = false;
  Usart usart;
  Dwt dwt;
};

extern State *gState;     // set by Boot (or the first test-side call); never freed
extern Handoff *gHandoff; // the same lifetime

State &BoardState();
void SlowPath(State &s);
void RecomputeStop(State &s);

// Charge one seam access. The firmware thread calls this at the start of every access.
inline void Access() {
  State &s = *gState;
  s.now += s.accessUnits;
  if (s.now >= s.stopAt) SlowPath(s);
}

// Peripheral models (usart2_model.cpp).
void Usart_Advance(State &s);
void Usart_Enable(State &s);
void Usart_Write(State &s, std::uint8_t byte);
std::uint8_t Usart_ReadRdr(State &s);
std::uint32_t Usart_ReadIsr(State &s);
void Usart_ClearFlags(State &s, std::uint32_t mask);
void Usart_Queue(State &s, std::uint8_t byte, LineFault fault);
std::uint64_t Usart_NextEvent(const State &s);

// Pins (seam_host.cpp).
void Pins_Set(State &s, Pin pin, std::uint8_t level);

// Cycle counter (seam_host.cpp).
std::uint32_t Dwt_Read(const State &s);
void Dwt_Write(State &s, std::uint32_t value);

} // namespace vb::detail
