// Cortex-M4 exception handlers: faults spin, SVC/DebugMon/PendSV return, SysTick ticks.
#include "hal_core.h" // HAL_IncTick

// Bound by name from the vector table.
extern "C" {
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
}

// Faults are final until reset: nothing is saved, and the tick (same or lower priority)
// stops with them. Memory, bus and usage faults are never enabled separately, so they
// arrive as hard faults; their handlers are here for completeness.
void NMI_Handler() {
  for (;;) {
  }
}

void HardFault_Handler() {
  for (;;) {
  }
}

void MemManage_Handler() {
  for (;;) {
  }
}

void BusFault_Handler() {
  for (;;) {
  }
}

void UsageFault_Handler() {
  for (;;) {
  }
}

// Nothing issues a supervisor call or pends PendSV; should one happen, it has no effect.
void SVC_Handler() {}

void DebugMon_Handler() {}

void PendSV_Handler() {}

// The 1 ms tick: the only interrupt the program enables.
void SysTick_Handler() {
  HAL_IncTick();
}
