// HAL subset, GPIO: pin configuration, including the EXTI routing of edge-armed inputs.
#pragma once

#include <cstdint>

#include "seam.h" // GPIO_TypeDef, HAL_GPIO_WritePin, HAL_GPIO_ReadPin

// Mode: the MODER code in bits 0-1, the EXTI request and its edges above it.
constexpr std::uint32_t GPIO_MODE_INPUT = 0U;
constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 1U;
constexpr std::uint32_t GPIO_MODE_AF_PP = 2U;
constexpr std::uint32_t GPIO_MODE_MODER_MASK = 3U;
constexpr std::uint32_t GPIO_MODE_EXTI_IT = 1U << 16;      // unmask the line's interrupt
constexpr std::uint32_t GPIO_MODE_EXTI_RISING = 1U << 20;  // trigger on rising edges
constexpr std::uint32_t GPIO_MODE_EXTI_FALLING = 1U << 21; // trigger on falling edges
constexpr std::uint32_t GPIO_MODE_IT_FALLING =
    // cppcheck-suppress badBitmaskCheck ; the input code is 0, named so the mode reads whole
    GPIO_MODE_INPUT | GPIO_MODE_EXTI_IT | GPIO_MODE_EXTI_FALLING;

// PUPDR codes.
constexpr std::uint32_t GPIO_NOPULL = 0U;
// OSPEEDR codes.
constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0U;
constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 2U;
constexpr std::uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3U;
// AFR codes.
constexpr std::uint32_t GPIO_AF7_USART2 = 7U;

struct GPIO_InitTypeDef {
  std::uint32_t Pin; // mask, bit n for pin n
  std::uint32_t Mode;
  std::uint32_t Pull;
  std::uint32_t Speed;
  std::uint32_t Alternate;
};

// Configures every pin in Init->Pin. Speed, type, pull and alternate function are set before
// the mode, so a pin becoming an output drives its ODR level from the first moment.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init);
