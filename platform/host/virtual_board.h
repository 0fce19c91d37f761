// The virtual board: the controller's chip as the firmware sees it, on a PC.
//
// One virtual board per process. Boot() starts the real firmware `main` on its own thread
// (Reset() power-cycles it, where the firmware is linked as a resettable image);
// the firmware then runs only while a test asks virtual time to pass (RunForMs and friends),
// and every seam access hands control back once the requested time is reached. Only one of
// the two threads ever runs at a time, so a run is deterministic: the same options and the
// same inputs give the same trace.
//
// Time: one 64-bit count of "cycles" since power-on, where a cycle is 12.5 ns, a core cycle
// at 80 MHz. The core runs at SystemCoreClock: 4 MHz until SystemClock_Config (one core cycle
// is then 20 of these cycles), 80 MHz after. Every seam access (a pin write or read,
// HAL_GetTick, a register read or write, each set-up call) costs Options::accessCostCycles
// core cycles, and only accesses move time: code between two accesses takes no time. So a
// pass of the super-loop takes (accesses in the pass) x cost, as time moves inside a pass on
// the chip. SysTick adds 1 to uwTick every SystemCoreClock / 1000 core cycles (every 1 ms),
// from HAL_Init on; SystemClock_Config restarts its count. DWT_CYCCNT counts core cycles once
// DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set.
//
// A run ends at the first seam access at or after its target: the firmware parks there,
// before the access takes effect, so whatever the test changes while it is parked (button,
// received bytes, tick) is what that access sees. Runs overshoot by less than one access.
//
// Everything below is called from the test's thread while the firmware is parked. A RunUntil
// condition runs on the firmware's thread and may only read (TxLog, PinLevel, ..., and the
// controller state through vb::View of the tests' support).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The firmware's entry: the app's main, renamed on the host build's command line. Boot()
// starts it; a test program may define its own instead of linking the controller.
int Firmware_Main();

namespace vb {

// Virtual time is counted in cycles of 12.5 ns, a core cycle at 80 MHz: these are the units of
// Cycles() and every cycle count below.
inline constexpr std::uint32_t kCyclesPerSecond = 80000000;
inline constexpr std::uint64_t kCyclesPerMs = kCyclesPerSecond / 1000; // 80000
inline constexpr std::uint64_t kCyclesPerUs = kCyclesPerMs / 1000;     // 80

enum class Pin : std::uint8_t { Step, Dir, Enable, Led, Button };

struct Options {
  std::uint32_t accessCostCycles = 20; // core cycles per seam access; raise for coarse, long runs
  std::uint32_t startTickMs = 0;       // uwTick when the virtual board starts
  std::uint8_t buttonLevel = 1;        // BUTTON_PIN level at power-on (1 = released)
  bool recordEdges = true;             // keep every pin change for Edges() and WriteVcd
  // Bytes the receive line holds on their way in (what a sender's serial driver can have in
  // flight); a byte sent while it is full is lost as an overrun (see SendByte). 0: no bound.
  std::size_t rxQueueLimit = 0;
};

struct Edge {
  std::uint64_t cycle; // virtual cycle of the pin write
  Pin pin;
  std::uint8_t level;
};

struct TxByte {
  std::uint64_t cycle; // virtual cycle at which the byte's stop bit ended on the line
  std::uint8_t value;
};

// Receive-line faults that can be attached to an injected byte.
enum class LineFault : std::uint8_t { None, Framing, Noise };

// Power on: the firmware's main is started on its own thread, parked before its first
// access; no time passes until a run. Call once per process, before the calls below; Reset()
// starts the board over.
void Boot(const Options &options = {});

// Power-cycle: the board returns to its power-on state with these options (pins, clocks,
// USART2, logs and counters all start over; the pass hook stays) and the firmware's main
// starts again from the beginning at the next run, its data as it was at load time. The
// firmware thread, parked inside a seam access, jumps back to where it called main. Needs
// the firmware linked as a resettable image (fq_firmware_image), which supplies the restore.
void Reset(const Options &options = {});
// For the resettable image: the function that puts the firmware's data back.
void SetFirmwareRestore(void (*restore)());

// Let virtual time pass.
void RunForCycles(std::uint64_t cycles);
void RunForMs(std::uint32_t ms); // ms of virtual time (80000 cycles each)
// Run until done() holds (checked before the run and at every seam access, on the firmware's
// thread) or maxMs pass; true if done() held. Checking at every access makes this slow;
// prefer RunUntilTxByte or fixed runs for long waits.
bool RunUntil(const std::function<bool()> &done, std::uint32_t maxMs);
// Run until a byte of this value has left the transmitter (its stop bit has ended), or
// maxCycles pass; true if one did. Costs nothing per access.
bool RunUntilTxByte(std::uint8_t value, std::uint64_t maxCycles);

// Clocks.
std::uint64_t Cycles();                    // 12.5 ns cycles since power-on
std::uint32_t TickMs();                    // uwTick
std::uint32_t CyclesPerMs();               // core cycles per ms: SystemCoreClock / 1000 at present
void SetAccessCost(std::uint32_t cycles);  // core cycles per seam access from now on
void SetCycleCounter(std::uint32_t value); // debugger write to DWT_CYCCNT (wrap tests)
void SetTick(std::uint32_t ms);            // debugger write to uwTick (wrap tests)

// Pins.
std::uint8_t PinLevel(Pin pin);
// Every level change of the four outputs and the button, in time order. At power-on the
// outputs are low and the button is at Options::buttonLevel.
const std::vector<Edge> &Edges();
void SetButton(std::uint8_t level);
// IEEE 1364 value change dump of Edges(), times in steps of resolutionPs (1, 10 or 100 of ps,
// ns or us, or of ms up to 100 ms; false for any other). At 1 ps every edge is exact; coarser
// steps round each edge to the nearest step, but never let two edges change places nor two
// edges of one signal share a step (a pulse never vanishes).
bool WriteVcd(const std::string &path, std::uint64_t resolutionPs = 1);

// USART2 receive side: bytes queue on the line and arrive one per character time (10 bits,
// 6940 cycles at 115200 baud), back to back, after whatever is already queued; the first
// byte sent to an idle line arrives one character time after the call. A byte arrives when
// its stop bit ends: it lands in RDR and sets RXNE, or, if RXNE is still set, it is lost and
// sets ORE (RDR keeps the old byte). A fault marks its byte: the byte is still delivered, with
// FE (Framing) or NE (Noise) set (a faulty byte lost to overrun sets only ORE). Writing ICR
// clears the flags of bits 1..3 it names; reading RDR clears RXNE. Bytes sent before
// MX_USART2_UART_Init wait on the line until it runs. With Options::rxQueueLimit bytes on
// the line, a further byte is lost: it counts in RxLost at once, and the byte before it sets
// ORE when it arrives, as a byte coming in while that one is still in RDR would.
void Send(std::string_view bytes);
void SendByte(std::uint8_t byte, LineFault fault = LineFault::None);
std::size_t PendingRx(); // bytes still on their way in

// USART2 transmit side: a TDR write moves the byte to the idle shift register at once (TXE
// stays set), so a second byte can wait in TDR (TXE clear) while the first goes out; each
// byte takes one character time and follows the previous one back to back.
const std::vector<TxByte> &TxLog(); // every byte that has left the transmitter
std::string TxText();               // the same bytes as text
// Forgets the bytes TxLog() holds, so a long run that passes them on keeps no history; later
// bytes are logged from an empty log.
void ClearTxLog();

// Counters for pass-level checks: a pass of the super-loop reads BUTTON_PIN exactly once.
std::uint64_t ButtonReads();
std::uint64_t RdrReads(); // reads of USART_RDR: received bytes taken by the firmware
// Of them, those whose latest USART_ISR read showed no error flag: the bytes a firmware that
// tests ISR before reading RDR takes as data. An overrun that arrives between the two reads
// does not change what that ISR read showed.
std::uint64_t RdrCleanReads();
std::uint64_t TdrWrites();
std::uint64_t TdrOverwrites(); // TDR writes while TXE was clear: each lost the waiting byte
std::uint64_t RxLost();        // received bytes lost to overrun

// The pass hook: called on the firmware's thread at every read of BUTTON_PIN, after the
// access is charged and before the pin is read, so at the boundary between two passes of
// the super-loop (the first call is main's boot reading, before the first pass). Like a
// RunUntil condition it may only read the board. nullptr removes it; unset, it costs one
// test per pass.
void SetPassHook(void (*hook)(void *context), void *context);

} // namespace vb
