// The bounded wait on a register condition that every set-up step of the HAL subset uses.
#include "hal_internal.h"

bool Hal_WaitFor(const volatile std::uint32_t &reg, std::uint32_t mask, std::uint32_t expected,
                 std::uint32_t timeoutMs) {
  const std::uint32_t startMs = HAL_GetTick();
  while ((reg & mask) != expected) {
    if (HAL_GetTick() - startMs > timeoutMs) return (reg & mask) == expected;
  }
  return true;
}
