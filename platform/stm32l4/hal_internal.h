// Helpers shared by the HAL subset's modules; not for use outside platform/stm32l4.
#pragma once

#include <cstdint>

#include "seam.h" // HAL_StatusTypeDef

// Time bounds of the set-up waits, in milliseconds of the tick. Generous against the chip's
// figures (microseconds for HSI16, PLL lock and the USART acknowledges) so that an emulator
// on a busy host does not trip them.
constexpr std::uint32_t HAL_OSCILLATOR_TIMEOUT_MS = 100U;
constexpr std::uint32_t HAL_CLOCKSWITCH_TIMEOUT_MS = 500U;
constexpr std::uint32_t HAL_REGULATOR_TIMEOUT_MS = 100U;
constexpr std::uint32_t HAL_UART_ACK_TIMEOUT_MS = 100U;

// Waits until (reg & mask) == expected, for at most timeoutMs ticks. The condition is looked
// at once more after the bound, so a wait pre-empted past its deadline does not fail falsely.
bool Hal_WaitFor(const volatile std::uint32_t &reg, std::uint32_t mask, std::uint32_t expected,
                 std::uint32_t timeoutMs);

// One read of a register, for the delay or ordering it gives; the value is not needed.
inline void Hal_ReadBack(const volatile std::uint32_t &reg) {
  const std::uint32_t value = reg;
  static_cast<void>(value);
}

// (Re)starts SysTick for one interrupt per tick at SystemCoreClock with the given priority.
HAL_StatusTypeDef Tick_Start(std::uint32_t priority);
// The priority the tick was last started with.
std::uint32_t Tick_Priority();

// SYSCLK in Hz as the clock tree is set now.
std::uint32_t Rcc_SysclkHz();
