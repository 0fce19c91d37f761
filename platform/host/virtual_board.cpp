// The virtual board's clock and run control: the handoff between test and firmware threads.
#include "virtual_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board_state.h"

namespace vb::detail {

State *gState = nullptr;

// The state lives on the heap and is never freed: at process end the firmware thread is still
// parked on its condition variable, which must outlive it.
State &Get() {
  if (gState == nullptr) gState = new State;
  return *gState;
}

namespace {

[[noreturn]] void Fail(const char *message) {
  static_cast<void>(std::fprintf(stderr, "virtual board: %s\n", message));
  static_cast<void>(std::fflush(stderr));
  std::abort();
}

void AdvanceTick(State &s) {
  while (s.now >= s.nextTick) {
    ++uwTick;
    s.nextTick += kUnitsPerMs;
  }
}

bool ShouldPark(State &s) {
  if (s.now >= s.target || s.watchTxSeen) return true;
  if (s.until != nullptr && (*s.until)()) {
    s.untilMet = true;
    return true;
  }
  return false;
}

// Firmware side: give the turn to the test and wait to get it back.
void Park(State &s) {
  std::unique_lock lock(s.handoff.mutex);
  s.handoff.firmwareTurn = false;
  s.handoff.wake.notify_all();
  s.handoff.wake.wait(lock, [&s] { return s.handoff.firmwareTurn; });
}

// Test side: give the turn to the firmware and wait until it parks.
void Resume(State &s) {
  if (!s.booted) Fail("run requested before Boot()");
  std::unique_lock lock(s.handoff.mutex);
  s.handoff.firmwareTurn = true;
  s.handoff.wake.notify_all();
  s.handoff.wake.wait(lock, [&s] { return !s.handoff.firmwareTurn; });
}

void FirmwareThread(State *s) {
  {
    std::unique_lock lock(s->handoff.mutex);
    s->handoff.wake.wait(lock, [s] { return s->handoff.firmwareTurn; });
  }
  Firmware_Main();
  Fail("the firmware's main returned");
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
    Park(s);
  RecomputeStop(s);
}

} // namespace vb::detail

namespace vb {

using namespace detail;

void Boot(const Options &options) {
  State &s = Get();
  if (s.booted) Fail("Boot() called twice in one process");
  s.options = options;
  s.booted = true;
  s.levels[static_cast<int>(Pin::Button)] = options.buttonLevel != 0U ? 1U : 0U;
  s.accessUnits = std::uint64_t{options.accessCostCycles} * s.unitsPerCycle;
  uwTick = options.startTickMs;
  SystemCoreClock = kResetClockHz;
  std::thread(FirmwareThread, &s).detach();
}

void RunForCycles(std::uint64_t cycles) {
  State &s = Get();
  s.target = s.now + cycles;
  RecomputeStop(s);
  Resume(s);
}

void RunForMs(std::uint32_t ms) {
  RunForCycles(ms * kUnitsPerMs);
}

bool RunUntil(const std::function<bool()> &done, std::uint32_t maxMs) {
  if (done()) return true;
  State &s = Get();
  s.until = &done;
  s.untilMet = false;
  RunForCycles(maxMs * kUnitsPerMs);
  s.until = nullptr;
  return s.untilMet;
}

bool RunUntilTxByte(std::uint8_t value, std::uint64_t maxCycles) {
  State &s = Get();
  s.watchTxValue = value;
  s.watchTxSeen = false;
  RunForCycles(maxCycles);
  s.watchTxValue = -1;
  const bool seen = s.watchTxSeen;
  s.watchTxSeen = false;
  return seen;
}

std::uint64_t Cycles() {
  return Get().now;
}
std::uint32_t TickMs() {
  return uwTick;
}
std::uint32_t CyclesPerMs() {
  return SystemCoreClock / 1000U;
}

void SetAccessCost(std::uint32_t cycles) {
  State &s = Get();
  s.options.accessCostCycles = cycles;
  s.accessUnits = std::uint64_t{cycles} * s.unitsPerCycle;
}

void SetCycleCounter(std::uint32_t value) {
  Dwt_Write(Get(), value);
}
void SetTick(std::uint32_t ms) {
  uwTick = ms;
}

} // namespace vb
