// The virtual board's clock and run control: the handoff between test and firmware threads.
#include "virtual_board.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board_state.h"
#include "seam.h" // huart2, SystemCoreClock

namespace vb::detail {

State *gState = nullptr;
Handoff *gHandoff = nullptr;

// The state lives on the heap and is never freed: at process end the firmware thread is still
// parked on its condition variable, which must outlive it.
State &BoardState() {
  if (gState == nullptr) {
    gState = new State;
    gHandoff = new Handoff;
  }
  return *gState;
}

namespace {

void (*firmwareRestore)() = nullptr; // puts the firmware's data back as it was at load time
std::jmp_buf firmwareStart;          // where a reset sends the parked firmware thread

[[noreturn]] void Fail(const char *message) {
  static_cast<void>(std::fprintf(stderr, "virtual board: %s\n", message));
  static_cast<void>(std::fflush(stderr));
  std::abort();
}

void AdvanceTick(State &s) {
  while (s.now >= s.nextTick) {
    ++uwTick;
    s.nextTick += kCyclesPerMs;
  }
}

bool ShouldPark(State &s) {
  if (s.resetRequested) return false;
  if (s.now >= s.target || s.watchTxSeen) return true;
  if (s.until != nullptr && (*s.until)()) {
    s.untilMet = true;
    return true;
  }
  return false;
}

// Firmware side: give the turn to the test and wait to get it back.
void Park() {
  Handoff &h = *gHandoff;
  std::unique_lock lock(h.mutex);
  h.firmwareTurn = false;
  h.wake.notify_all();
  h.wake.wait(lock, [&h] { return h.firmwareTurn; });
}

// Test side: give the turn to the firmware and wait until it parks.
void Resume(const State &s) {
  if (!s.booted) Fail("run requested before Boot()");
  Handoff &h = *gHandoff;
  std::unique_lock lock(h.mutex);
  h.firmwareTurn = true;
  h.wake.notify_all();
  h.wake.wait(lock, [&h] { return !h.firmwareTurn; });
}

void WaitForTurn() {
  Handoff &h = *gHandoff;
  std::unique_lock lock(h.mutex);
  h.wake.wait(lock, [&h] { return h.firmwareTurn; });
}

// Runs main; a reset jumps back here from the access the firmware was parked in, and the
// thread parks again until the first run after the reset starts main afresh. The frames
// left behind hold nothing to clean up: the firmware's locals are plain values, and the
// jump is taken only after Park has released its lock.
void FirmwareThread() {
  WaitForTurn();
  static_cast<void>(setjmp(firmwareStart)); // NOLINT: the reset path, see above
  while (gState->resetRequested) {
    gState->resetRequested = false;
    Park();
  }
  Firmware_Main();
  Fail("the firmware's main returned");
}

// What power-on takes from the options; everything else is at its State default.
void PowerOn(State &s, const Options &options) {
  s.options = options;
  s.booted = true;
  s.levels[static_cast<int>(Pin::Button)] = options.buttonLevel != 0U ? 1U : 0U;
  s.accessUnits = std::uint64_t{options.accessCostCycles} * s.unitsPerCycle;
  uwTick = options.startTickMs;
  SystemCoreClock = kResetClockHz;
  huart2.Instance = nullptr;
}

} // namespace

void RecomputeStop(State &s) {
  if (s.until != nullptr) {
    s.stopAt = 0; // the condition is checked at every access
    return;
  }
  s.stopAt = std::min({s.target, s.nextTick, Usart_NextEvent(s)});
}

void SlowPath(State &s) {
  if (s.tickRunning) AdvanceTick(s);
  Usart_Advance(s);
  while (ShouldPark(s))
    Park();
  if (s.resetRequested) std::longjmp(firmwareStart, 1); // NOLINT: see FirmwareThread
  RecomputeStop(s);
}

} // namespace vb::detail

namespace vb {

using namespace detail;

void Boot(const Options &options) {
  State &s = BoardState();
  if (s.booted) Fail("Boot() called twice in one process");
  PowerOn(s, options);
  std::thread(FirmwareThread).detach();
}

void Reset(const Options &options) {
  State &s = BoardState();
  if (!s.booted) Fail("Reset() before Boot()");
  if (firmwareRestore == nullptr) Fail("Reset() needs the firmware linked as a resettable image");
  s.resetRequested = true;
  Resume(s); // the firmware leaves main and parks at the start of its thread
  firmwareRestore();
  void (*const hook)(void *) = s.passHook;
  void *const context = s.passHookContext;
  s = State{};
  s.passHook = hook;
  s.passHookContext = context;
  PowerOn(s, options);
}

void SetFirmwareRestore(void (*restore)()) {
  firmwareRestore = restore;
}

void SetPassHook(void (*hook)(void *context), void *context) {
  State &s = BoardState();
  s.passHook = hook;
  s.passHookContext = context;
}

void RunForCycles(std::uint64_t cycles) {
  State &s = BoardState();
  s.target = s.now + cycles;
  RecomputeStop(s);
  Resume(s);
}

void RunForMs(std::uint32_t ms) {
  RunForCycles(ms * kCyclesPerMs);
}

bool RunUntil(const std::function<bool()> &done, std::uint32_t maxMs) {
  if (done()) return true;
  State &s = BoardState();
  s.until = &done;
  s.untilMet = false;
  RunForCycles(maxMs * kCyclesPerMs);
  s.until = nullptr;
  return s.untilMet;
}

bool RunUntilTxByte(std::uint8_t value, std::uint64_t maxCycles) {
  State &s = BoardState();
  s.watchTxValue = value;
  s.watchTxSeen = false;
  RunForCycles(maxCycles);
  s.watchTxValue = -1;
  const bool seen = s.watchTxSeen;
  s.watchTxSeen = false;
  return seen;
}

std::uint64_t Cycles() {
  return BoardState().now;
}
std::uint32_t TickMs() {
  return uwTick;
}
std::uint32_t CyclesPerMs() {
  return SystemCoreClock / 1000U;
}

void SetAccessCost(std::uint32_t cycles) {
  State &s = BoardState();
  s.options.accessCostCycles = cycles;
  s.accessUnits = std::uint64_t{cycles} * s.unitsPerCycle;
}

void SetCycleCounter(std::uint32_t value) {
  Dwt_Write(BoardState(), value);
}
void SetTick(std::uint32_t ms) {
  uwTick = ms;
}

} // namespace vb
