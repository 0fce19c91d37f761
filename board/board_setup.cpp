// Board set-up of the NUCLEO-L476RG: clock tree, pins, USART2 and the set-up trap.
#include "hal_gpio.h"
#include "hal_pwr.h"
#include "hal_rcc.h"
#include "hal_uart.h"
#include "main.h" // Error_Handler
#include "seam.h" // SystemClock_Config, MX_GPIO_Init, MX_USART2_UART_Init, huart2

UART_HandleTypeDef huart2 = {};

namespace {

// HSI16 / 1 x 10 = 160 MHz VCO, R / 2 = 80 MHz PLLCLK; P and Q stay disabled.
RCC_OscInitTypeDef Clock_OscillatorRecord() {
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  osc.PLL.PLLM = 1U;
  osc.PLL.PLLN = 10U;
  osc.PLL.PLLP = RCC_PLLP_DIV7;
  osc.PLL.PLLQ = RCC_PLLQ_DIV2;
  osc.PLL.PLLR = RCC_PLLR_DIV2;
  return osc;
}

// SYSCLK from the PLL, every bus at SYSCLK / 1.
RCC_ClkInitTypeDef Clock_BusRecord() {
  RCC_ClkInitTypeDef clk = {};
  clk.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  return clk;
}

void Gpio_Configure(GPIO_TypeDef *port, std::uint32_t pins, std::uint32_t mode,
                    std::uint32_t speed) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = GPIO_NOPULL;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

} // namespace

// 80 MHz from HSI16 through the main PLL: range 1 first, four flash wait states.
void SystemClock_Config() {
  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) Error_Handler();
  const RCC_OscInitTypeDef osc = Clock_OscillatorRecord();
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) Error_Handler();
  const RCC_ClkInitTypeDef clk = Clock_BusRecord();
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4) != HAL_OK) Error_Handler();
}

// Output levels are written before the pins become outputs, so none goes high on the way.
// ENABLE (PB6) low energises the driver until the app releases it.
void MX_GPIO_Init() {
  RCC_EnableAhb2Clock(RCC_AHB2ENR_GPIOCEN);
  RCC_EnableAhb2Clock(RCC_AHB2ENR_GPIOHEN);
  RCC_EnableAhb2Clock(RCC_AHB2ENR_GPIOAEN);
  RCC_EnableAhb2Clock(RCC_AHB2ENR_GPIOBEN);
  HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, STEP_Pin | DIR_Pin | ENABLE_Pin, GPIO_PIN_RESET);
  // The button has an external pull-up; the edge line is armed but its interrupt stays off
  // at the NVIC, so the button is only ever polled.
  Gpio_Configure(BUTTON_GPIO_Port, BUTTON_Pin, GPIO_MODE_IT_FALLING, GPIO_SPEED_FREQ_LOW);
  Gpio_Configure(LED_GPIO_Port, LED_Pin, GPIO_MODE_OUTPUT_PP, GPIO_SPEED_FREQ_LOW);
  Gpio_Configure(GPIOB, STEP_Pin | DIR_Pin | ENABLE_Pin, GPIO_MODE_OUTPUT_PP, GPIO_SPEED_FREQ_HIGH);
}

// 115200 baud, 8N1, polled: no interrupt, no DMA.
void MX_USART2_UART_Init() {
  huart2.Instance = USART2;
  huart2.Init.BaudRate = 115200U;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  if (HAL_UART_Init(&huart2) != HAL_OK) Error_Handler();
}

// The set-up trap: all configurable interrupts masked (the tick stops), then nothing, ever.
void Error_Handler() {
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
  }
}
