// HAL subset, core part: start-up, the millisecond tick and the interrupt priority grouping.
#pragma once

#include <cstdint>

#include "seam.h" // HAL_StatusTypeDef, HAL_Init, HAL_GetTick

// Milliseconds since HAL_Init; advanced by HAL_IncTick from the SysTick interrupt only.
extern volatile std::uint32_t uwTick;
// Milliseconds added per tick interrupt.
extern std::uint32_t uwTickFreq;

// SysTick priority: 0, the most urgent configurable level.
constexpr std::uint32_t TICK_INT_PRIORITY = 0U;
// Priority grouping: all four implemented bits are pre-emption priority.
constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 3U;

// Called by SysTick_Handler every millisecond.
void HAL_IncTick();

// Board hook at the end of HAL_Init (weak default does nothing).
void HAL_MspInit();
