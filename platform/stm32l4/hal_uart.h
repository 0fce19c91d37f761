// HAL subset, UART: line set-up of a USART in polled asynchronous mode.
#pragma once

#include <cstdint>

#include "seam.h" // HAL_StatusTypeDef, UART_HandleTypeDef, USART2

// Field values are the register bits they select (CR1, CR2, CR3).
constexpr std::uint32_t UART_WORDLENGTH_8B = 0U;
constexpr std::uint32_t UART_STOPBITS_1 = 0U;
constexpr std::uint32_t UART_PARITY_NONE = 0U;
constexpr std::uint32_t UART_MODE_RX = 1U << 2;
constexpr std::uint32_t UART_MODE_TX = 1U << 3;
constexpr std::uint32_t UART_MODE_TX_RX = UART_MODE_RX | UART_MODE_TX;
constexpr std::uint32_t UART_HWCONTROL_NONE = 0U;
constexpr std::uint32_t UART_OVERSAMPLING_16 = 0U;
constexpr std::uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0U;
constexpr std::uint32_t UART_ADVFEATURE_NO_INIT = 0U;

// The divisor range the USART accepts with oversampling by 16.
constexpr std::uint32_t UART_BRR_MIN = 16U;
constexpr std::uint32_t UART_BRR_MAX = 0xFFFFU;

// Programs the line with the USART disabled, enables it and waits (bounded) for the
// transmitter and receiver to acknowledge. Runs HAL_UART_MspInit on the handle's first call.
// HAL_ERROR for an unsupported value or a divisor outside 16..65535; HAL_TIMEOUT when the
// USART does not acknowledge.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);

// Board hook for the UART's clocks and pins (weak default does nothing).
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
