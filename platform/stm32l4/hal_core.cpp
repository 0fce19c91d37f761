// HAL subset, core part: HAL_Init and the millisecond tick.
#include "hal_core.h"

#include "hal_internal.h"
#include "registers.h"

volatile std::uint32_t uwTick = 0U;
std::uint32_t uwTickFreq = 1U;

namespace {

// Priority of the tick interrupt, kept so a re-timed tick keeps it.
std::uint32_t tickPriority = TICK_INT_PRIORITY;

// AIRCR takes writes only with the key in its top half.
void Nvic_SetPriorityGrouping(std::uint32_t group) {
  std::uint32_t aircr = reg::SCB_AIRCR();
  aircr = aircr & ~(reg::SCB_AIRCR_VECTKEY_MASK | reg::SCB_AIRCR_PRIGROUP_MASK);
  aircr = aircr | reg::SCB_AIRCR_VECTKEY | (group << reg::SCB_AIRCR_PRIGROUP_POS);
  reg::SCB_AIRCR() = aircr;
}

void Nvic_SetSysTickPriority(std::uint32_t priority) {
  const std::uint32_t field = (priority << (8U - reg::NVIC_PRIORITY_BITS)) & 0xFFU;
  const std::uint32_t shpr3 = reg::SCB_SHPR3() & ~reg::SCB_SHPR3_SYSTICK_MASK;
  reg::SCB_SHPR3() = shpr3 | (field << reg::SCB_SHPR3_SYSTICK_POS);
}

} // namespace

// Prefetch on, grouping 4, the 1 ms tick, then the board hook if the tick started.
HAL_StatusTypeDef HAL_Init() {
  reg::FLASH().ACR = reg::FLASH().ACR | reg::FLASH_ACR_PRFTEN;
  Nvic_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  if (Tick_Start(TICK_INT_PRIORITY) != HAL_OK) return HAL_ERROR;
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef Tick_Start(std::uint32_t priority) {
  if (uwTickFreq == 0U || uwTickFreq > 1000U) return HAL_ERROR;
  if (priority >= (1U << reg::NVIC_PRIORITY_BITS)) return HAL_ERROR;
  const std::uint32_t cycles = SystemCoreClock / (1000U / uwTickFreq);
  if (cycles == 0U || cycles - 1U > reg::SYSTICK_LOAD_MAX) return HAL_ERROR;
  reg::SysTick &sysTick = reg::SYSTICK();
  // Stopped while reprogrammed, so the new reload and the present core clock apply from a
  // clean start (the emulator only re-reads its clock when the counter is switched on).
  sysTick.CTRL = 0U;
  sysTick.LOAD = cycles - 1U;
  Nvic_SetSysTickPriority(priority);
  tickPriority = priority;
  sysTick.VAL = 0U;
  sysTick.CTRL = reg::SYSTICK_CTRL_CLKSOURCE | reg::SYSTICK_CTRL_TICKINT | reg::SYSTICK_CTRL_ENABLE;
  return HAL_OK;
}

// Current tick priority, for a re-timed tick.
std::uint32_t Tick_Priority() {
  return tickPriority;
}

void HAL_IncTick() {
  uwTick = uwTick + uwTickFreq;
}

std::uint32_t HAL_GetTick() {
  return uwTick;
}

__attribute__((weak)) void HAL_MspInit() {}
