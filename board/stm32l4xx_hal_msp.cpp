// HAL hooks of the board: SYSCFG and PWR clocks, USART2's kernel clock, clocks and pins.
#include "hal_core.h"
#include "hal_gpio.h"
#include "hal_rcc.h"
#include "hal_uart.h"
#include "main.h" // Error_Handler

// SYSCFG routes the button's edge line; PWR takes the regulator range.
void HAL_MspInit() {
  RCC_EnableApb2Clock(RCC_APB2ENR_SYSCFGEN);
  RCC_EnableApb1Clock(RCC_APB1ENR1_PWREN);
}

// USART2 runs from PCLK1; PA2 transmits and PA3 receives on alternate function 7.
void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  if (huart->Instance != USART2) return;
  RCC_PeriphCLKInitTypeDef clock = {};
  clock.PeriphClockSelection = RCC_PERIPHCLK_USART2;
  clock.Usart2ClockSelection = RCC_USART2CLKSOURCE_PCLK1;
  if (HAL_RCCEx_PeriphCLKConfig(&clock) != HAL_OK) Error_Handler();
  RCC_EnableApb1Clock(RCC_APB1ENR1_USART2EN);
  RCC_EnableAhb2Clock(RCC_AHB2ENR_GPIOAEN);
  GPIO_InitTypeDef pins = {};
  pins.Pin = GPIO_PIN_2 | GPIO_PIN_3;
  pins.Mode = GPIO_MODE_AF_PP;
  pins.Pull = GPIO_NOPULL;
  pins.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  pins.Alternate = GPIO_AF7_USART2;
  HAL_GPIO_Init(GPIOA, &pins);
}
