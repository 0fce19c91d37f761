// The hardware seam on the virtual board: pins, tick, clock set-up, cycle counter, registers.
#include <cstdio>
#include <cstdlib>

#include "board_state.h"
#include "seam.h"

// Carries the firmware's HAL calls and register proxies over to the one shared State. Each
// firmware-side entry calls Access first, which charges time and may run the peripheral models or
// park the thread, so what follows sees the board as of the new time. Output writes pass through
// WriteOutputs to Pins_Set, which keeps the levels and the edge trace. Test-side functions such as
// SetButton go through BoardState and cost no time.
std::uint32_t uwTick = 0;
std::uint32_t SystemCoreClock = vb::detail::kResetClockHz;
UART_HandleTypeDef huart2 = {nullptr};
GPIO_TypeDef vbGpioPorts[3] = {{0}, {1}, {2}};
USART_TypeDef vbUsart2;
vb::Register<vb::Reg::DwtCyccnt> DWT_CYCCNT;
vb::Register<vb::Reg::DwtCtrl> DWT_CTRL;
vb::Register<vb::Reg::Demcr> DEMCR;

namespace vb::detail {

namespace {

constexpr std::uint8_t kPortA = 0;
constexpr std::uint8_t kPortB = 1;
constexpr std::uint8_t kPortC = 2;

struct PinMap {
  Pin pin;
  std::uint8_t port;
  std::uint16_t mask;
};

constexpr PinMap kOutputs[] = {
    {Pin::Step, kPortB, STEP_Pin},
    {Pin::Dir, kPortB, DIR_Pin},
    {Pin::Enable, kPortB, ENABLE_Pin},
    {Pin::Led, kPortA, LED_Pin},
};

bool DwtCounting(const State &s) {
  return (s.dwt.demcr & DEMCR_TRCENA) != 0U && (s.dwt.ctrl & DWT_CTRL_CYCCNTENA) != 0U;
}

// Fold the time counted so far into the stored value, e.g. before the enables or the clock
// change.
void DwtFold(State &s) {
  // The read measures from the old refTime, so it has to come before refTime moves.
  s.dwt.value = Dwt_Read(s);
  s.dwt.refTime = s.now;
}

void SetCoreClock(State &s, std::uint32_t hz) {
  // Fold while unitsPerCycle still holds the old ratio: 800 units at 4 MHz are 40 cycles, but
  // would read as 800 once the ratio is 1.
  DwtFold(s);
  SystemCoreClock = hz;
  s.unitsPerCycle = kCyclesPerSecond / hz;
  s.fullClock = s.unitsPerCycle == 1U;
  // The cost is given in core cycles, so an access of 4 cycles takes 80 units at 4 MHz and 4 units
  // at 80 MHz.
  s.accessUnits = std::uint64_t{s.options.accessCostCycles} * s.unitsPerCycle;
}

// SysTick reloads at 1 ms of the present clock; starting or re-timing it restarts the count.
void StartSysTick(State &s) {
  s.tickRunning = true;
  s.nextTick = s.now + kCyclesPerMs;
  // Without this, stopAt could lie beyond the new tick and uwTick would advance late.
  RecomputeStop(s);
}

void WriteOutputs(State &s, std::uint8_t port, std::uint16_t mask, bool high) {
  s.odr[port] = static_cast<std::uint16_t>(high ? (s.odr[port] | mask) : (s.odr[port] & ~mask));
  for (const PinMap &out : kOutputs) {
    if (out.port == port && (mask & out.mask) != 0U) Pins_Set(s, out.pin, high ? 1U : 0U);
  }
}

} // namespace

void Pins_Set(State &s, Pin pin, std::uint8_t level) {
  std::uint8_t &present = s.levels[static_cast<int>(pin)];
  // Writing the level a pin already has leaves no edge, so a pin's recorded edges alternate.
  if (present == level) return;
  present = level;
  if (s.options.recordEdges) s.edges.push_back({s.now, pin, level});
}

std::uint32_t Dwt_Read(const State &s) {
  if (!DwtCounting(s)) return s.dwt.value;
  const std::uint64_t elapsed = s.now - s.dwt.refTime;
  const std::uint64_t cycles = s.fullClock ? elapsed : elapsed / s.unitsPerCycle;
  // The sum is made in 64 bits and cut to 32, so the count wraps from 0xFFFFFFFF to 0.
  return static_cast<std::uint32_t>(s.dwt.value + cycles);
}

void Dwt_Write(State &s, std::uint32_t value) {
  s.dwt.value = value;
  s.dwt.refTime = s.now;
}

} // namespace vb::detail

using namespace vb::detail;

void HAL_GPIO_WritePin(GPIO_TypeDef *port, std::uint16_t pin, GPIO_PinState state) {
  Access();
  WriteOutputs(*gState, port->index, pin, state != GPIO_PIN_RESET);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, std::uint16_t pin) {
  Access();
  State &s = *gState;
  if (port->index == kPortC && pin == BUTTON_Pin) {
    ++s.buttonReads;
    // The hook runs before the level is read, so a SetButton made in it is seen by this very read.
    if (s.passHook != nullptr) s.passHook(s.passHookContext);
    return s.levels[static_cast<int>(vb::Pin::Button)] != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
  }
  return (s.odr[port->index] & pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

std::uint32_t HAL_GetTick() {
  Access();
  return uwTick;
}

HAL_StatusTypeDef HAL_Init() {
  Access();
  StartSysTick(*gState);
  return HAL_OK;
}

void SystemClock_Config() {
  Access();
  SetCoreClock(*gState, vb::kCyclesPerSecond);
  StartSysTick(*gState);
}

// The four motor and indicator outputs start low, as the board's pin set-up leaves them.
void MX_GPIO_Init() {
  Access();
  State &s = *gState;
  WriteOutputs(s, kPortB, STEP_Pin | DIR_Pin | ENABLE_Pin, false);
  WriteOutputs(s, kPortA, LED_Pin, false);
}

void MX_USART2_UART_Init() {
  Access();
  huart2.Instance = USART2;
  // The character time is fixed here from the present clock: 6940 units at 80 MHz, 7000 at 4 MHz.
  // A later clock change does not re-time it.
  Usart_Enable(*gState);
}

namespace vb {

std::uint32_t RegRead(Reg reg) {
  Access();
  State &s = *gState;
  switch (reg) {
    case Reg::UsartIsr:
      return Usart_ReadIsr(s);
    case Reg::UsartRdr:
      return Usart_ReadRdr(s);
    case Reg::DwtCyccnt:
      return Dwt_Read(s);
    case Reg::DwtCtrl:
      return s.dwt.ctrl;
    case Reg::Demcr:
      return s.dwt.demcr;
    case Reg::UsartIcr:
    case Reg::UsartTdr:
      break;
  }
  return 0; // write-only registers read as 0
}

void RegWrite(Reg reg, std::uint32_t value) {
  Access();
  State &s = *gState;
  switch (reg) {
    case Reg::UsartIcr:
      Usart_ClearFlags(s, value);
      break;
    case Reg::UsartTdr:
      Usart_Write(s, static_cast<std::uint8_t>(value & 0xFFU));
      break;
    case Reg::DwtCyccnt:
      Dwt_Write(s, value);
      break;
    case Reg::DwtCtrl:
      // Fold under the old enables, so that time spent stopped is not counted once counting
      // starts.
      DwtFold(s);
      s.dwt.ctrl = value;
      break;
    case Reg::Demcr:
      DwtFold(s);
      s.dwt.demcr = value;
      break;
    case Reg::UsartIsr:
    case Reg::UsartRdr:
      break; // read-only
  }
}

std::uint8_t PinLevel(Pin pin) {
  return BoardState().levels[static_cast<int>(pin)];
}
// Refers to the live trace, which grows as the firmware runs and is emptied by Reset.
const std::vector<Edge> &Edges() {
  return BoardState().edges;
}
std::uint64_t ButtonReads() {
  return BoardState().buttonReads;
}

void SetButton(std::uint8_t level) {
  Pins_Set(BoardState(), Pin::Button, level != 0U ? 1U : 0U);
}

} // namespace vb
