// HAL subset, reset and clock control: oscillators, main PLL, bus clocks, peripheral clocks.
#pragma once

#include <cstdint>

#include "seam.h" // HAL_StatusTypeDef, SystemCoreClock

// Oscillator selection: only HSI16 is configured by this subset.
constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0U;
constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 1U << 1;

constexpr std::uint32_t RCC_HSI_OFF = 0U;
constexpr std::uint32_t RCC_HSI_ON = 1U;
// HSITRIM is 5 bits; 16 is the middle of the range.
constexpr std::uint32_t RCC_HSICALIBRATION_DEFAULT = 16U;

constexpr std::uint32_t RCC_PLL_NONE = 0U; // leave the PLL as it is
constexpr std::uint32_t RCC_PLL_OFF = 1U;
constexpr std::uint32_t RCC_PLL_ON = 2U;
// PLLSRC codes.
constexpr std::uint32_t RCC_PLLSOURCE_MSI = 1U;
constexpr std::uint32_t RCC_PLLSOURCE_HSI = 2U;
// Divider values are the divisions themselves.
constexpr std::uint32_t RCC_PLLP_DIV7 = 7U;
constexpr std::uint32_t RCC_PLLP_DIV17 = 17U;
constexpr std::uint32_t RCC_PLLQ_DIV2 = 2U;
constexpr std::uint32_t RCC_PLLR_DIV2 = 2U;

struct RCC_PLLInitTypeDef {
  std::uint32_t PLLState;
  std::uint32_t PLLSource;
  std::uint32_t PLLM; // 1..8
  std::uint32_t PLLN; // 8..86
  std::uint32_t PLLP; // 7 or 17
  std::uint32_t PLLQ; // 2, 4, 6 or 8
  std::uint32_t PLLR; // 2, 4, 6 or 8
};

struct RCC_OscInitTypeDef {
  std::uint32_t OscillatorType;
  std::uint32_t HSIState;
  std::uint32_t HSICalibrationValue;
  RCC_PLLInitTypeDef PLL;
};

// Which clocks HAL_RCC_ClockConfig sets.
constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 1U << 0;
constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 1U << 1;
constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 1U << 2;
constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 1U << 3;
// SW codes.
constexpr std::uint32_t RCC_SYSCLKSOURCE_MSI = 0U;
constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = 1U;
constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = 3U;
// HPRE code for SYSCLK / 1 and PPRE code for HCLK / 1.
constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0U;
constexpr std::uint32_t RCC_HCLK_DIV1 = 0U;
// Flash wait states; four are needed at 80 MHz in range 1.
constexpr std::uint32_t FLASH_LATENCY_4 = 4U;

struct RCC_ClkInitTypeDef {
  std::uint32_t ClockType;
  std::uint32_t SYSCLKSource;
  std::uint32_t AHBCLKDivider;  // HPRE code
  std::uint32_t APB1CLKDivider; // PPRE code
  std::uint32_t APB2CLKDivider; // PPRE code
};

// Peripheral kernel clocks: only USART2's selection is supported.
constexpr std::uint32_t RCC_PERIPHCLK_USART2 = 1U << 1;
// USART2SEL codes.
constexpr std::uint32_t RCC_USART2CLKSOURCE_PCLK1 = 0U;
constexpr std::uint32_t RCC_USART2CLKSOURCE_SYSCLK = 1U;
constexpr std::uint32_t RCC_USART2CLKSOURCE_HSI = 2U;

struct RCC_PeriphCLKInitTypeDef {
  std::uint32_t PeriphClockSelection;
  std::uint32_t Usart2ClockSelection;
};

// Each call checks every value first and touches nothing when one is out of range
// (HAL_ERROR); each wait on the hardware is bounded (HAL_TIMEOUT).
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                      std::uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef *PeriphClkInit);
// APB1 clock in Hz, from SystemCoreClock and the APB1 divider.
std::uint32_t HAL_RCC_GetPCLK1Freq();

// Peripheral clock enables. Each is a read-modify-write of the enable register followed by
// one read-back, the delay the chip needs before the newly clocked peripheral is used.
constexpr std::uint32_t RCC_AHB2ENR_GPIOAEN = 1U << 0;
constexpr std::uint32_t RCC_AHB2ENR_GPIOBEN = 1U << 1;
constexpr std::uint32_t RCC_AHB2ENR_GPIOCEN = 1U << 2;
constexpr std::uint32_t RCC_AHB2ENR_GPIOHEN = 1U << 7;
constexpr std::uint32_t RCC_APB1ENR1_USART2EN = 1U << 17;
constexpr std::uint32_t RCC_APB1ENR1_PWREN = 1U << 28;
constexpr std::uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 0;
void RCC_EnableAhb2Clock(std::uint32_t enableBits);
void RCC_EnableApb1Clock(std::uint32_t enableBits);
void RCC_EnableApb2Clock(std::uint32_t enableBits);
