// The virtual board: the controller's chip as the firmware sees it, on a PC.
//
// One virtual board per process. Boot() starts the real firmware `main` on its own thread;
// the firmware then runs only while a test asks virtual time to pass (RunForMs and friends),
// and every seam access hands control back once the requested time is reached. Only one of
// the two threads ever runs at a time, so a run is deterministic: the same options and the
// same inputs give the same trace.
//
// Time: a 64-bit cycle clock at SystemCoreClock (4 MHz until SystemClock_Config, 80 MHz
// after). Each seam access costs Options::accessCostCycles cycles, so time moves inside a
// pass as it does on the chip. SysTick adds 1 to uwTick every SystemCoreClock / 1000 cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "main.h"  // ControllerView

namespace vb {

enum class Pin : std::uint8_t { Step, Dir, Enable, Led, Button };

struct Options {
  std::uint32_t accessCostCycles = 20;  // cost of every seam access; raise for coarse, long runs
  std::uint32_t startTickMs = 0;        // uwTick when the virtual board starts
  std::uint8_t buttonLevel = 1;         // BUTTON_PIN level at power-on (1 = released)
};

struct Edge {
  std::uint64_t cycle;  // virtual cycle of the pin write
  Pin pin;
  std::uint8_t level;
};

struct TxByte {
  std::uint64_t cycle;  // virtual cycle at which the byte's stop bit ended on the line
  std::uint8_t value;
};

// Receive-line faults that can be attached to an injected byte.
enum class LineFault : std::uint8_t { None, Framing, Noise };

// Start the firmware from reset. Call once per process, before anything else below.
void Boot(const Options &options = {});

// Let virtual time pass.
void RunForCycles(std::uint64_t cycles);
void RunForMs(std::uint32_t ms);  // ms at the present SystemCoreClock
// Run until done() holds (checked at every seam access) or maxMs pass; true if done() held.
bool RunUntil(const std::function<bool()> &done, std::uint32_t maxMs);

// Clocks.
std::uint64_t Cycles();              // cycles since power-on
std::uint32_t TickMs();              // uwTick
std::uint32_t CyclesPerMs();         // SystemCoreClock / 1000 at present
void SetAccessCost(std::uint32_t cycles);
void SetCycleCounter(std::uint32_t value);  // debugger write to DWT_CYCCNT (wrap tests)
void SetTick(std::uint32_t ms);             // debugger write to uwTick (wrap tests)

// Pins.
std::uint8_t PinLevel(Pin pin);
const std::vector<Edge> &Edges();  // every level change of the four outputs and the button
void SetButton(std::uint8_t level);
bool WriteVcd(const std::string &path);  // IEEE 1364 value change dump of Edges()

// USART2 receive side: bytes queue on the line and arrive one per character time (10 bits),
// back to back, after whatever is already queued.
void Send(std::string_view bytes);
void SendByte(std::uint8_t byte, LineFault fault = LineFault::None);
std::size_t PendingRx();  // bytes still on their way in

// USART2 transmit side.
const std::vector<TxByte> &TxLog();  // every byte that has left the transmitter
std::string TxText();                // the same bytes as text

// Counters for pass-level checks: a pass of the super-loop reads BUTTON_PIN exactly once.
std::uint64_t ButtonReads();
std::uint64_t TdrWrites();

// The controller state, read while the firmware is paused.
ControllerView View();

}  // namespace vb
