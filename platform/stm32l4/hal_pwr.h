// HAL subset, power control: the regulator voltage range.
#pragma once

#include <cstdint>

#include "seam.h" // HAL_StatusTypeDef

// PWR_CR1 VOS codes: range 1 allows up to 80 MHz, range 2 up to 26 MHz.
constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 1U << 9;
constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 2U << 9;

// Selects the range and waits (bounded) until the regulator has settled. Needs the PWR clock.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(std::uint32_t VoltageScaling);
