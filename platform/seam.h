// The hardware seam: everything the controller logic may touch, and nothing more.
//
// The app includes only this header. The selected platform folder (platform/host for the
// virtual board, platform/stm32l4 for the chip) supplies seam_target.h with the port and
// register types behind the names used here; the app compiles unchanged against either.
#pragma once

#include <cstdint>

#include "seam_target.h" // GPIO_TypeDef, GPIOA..GPIOC, USART_TypeDef, UART_HandleTypeDef,
                         // DWT_CYCCNT, DWT_CTRL, DEMCR

// Pin levels as HAL_GPIO_WritePin takes them and HAL_GPIO_ReadPin returns them.
enum GPIO_PinState : std::uint8_t { GPIO_PIN_RESET = 0U, GPIO_PIN_SET = 1U };

// Pin masks: bit n selects pin n of a port.
constexpr std::uint16_t GPIO_PIN_2 = 1U << 2;
constexpr std::uint16_t GPIO_PIN_3 = 1U << 3;
constexpr std::uint16_t GPIO_PIN_4 = 1U << 4;
constexpr std::uint16_t GPIO_PIN_5 = 1U << 5;
constexpr std::uint16_t GPIO_PIN_6 = 1U << 6;
constexpr std::uint16_t GPIO_PIN_13 = 1U << 13;

// The five logical pins of the controller.
#define STEP_GPIO_Port GPIOB // high while a step pulse is on
constexpr std::uint16_t STEP_Pin = GPIO_PIN_4;
#define DIR_GPIO_Port GPIOB // high for direction +1, low for -1
constexpr std::uint16_t DIR_Pin = GPIO_PIN_5;
#define ENABLE_GPIO_Port GPIOB // low = driver energised
constexpr std::uint16_t ENABLE_Pin = GPIO_PIN_6;
#define LED_GPIO_Port GPIOA // high while the driver is energised
constexpr std::uint16_t LED_Pin = GPIO_PIN_5;
#define BUTTON_GPIO_Port GPIOC // low while the stop button is pressed
constexpr std::uint16_t BUTTON_Pin = GPIO_PIN_13;

// USART_ISR flags read by the serial service.
constexpr std::uint32_t USART_ISR_FE = 1U << 1;   // framing error
constexpr std::uint32_t USART_ISR_NE = 1U << 2;   // noise
constexpr std::uint32_t USART_ISR_ORE = 1U << 3;  // overrun
constexpr std::uint32_t USART_ISR_RXNE = 1U << 5; // a received byte waits in RDR
constexpr std::uint32_t USART_ISR_TXE = 1U << 7;  // TDR can take a byte
// Writing this to USART_ICR clears FE, NE and ORE together.
constexpr std::uint32_t USART_ICR_ERRORS = 14U;

// Core debug bits used to start the cycle counter.
constexpr std::uint32_t DEMCR_TRCENA = 1U << 24;
constexpr std::uint32_t DWT_CTRL_CYCCNTENA = 1U << 0;

// Pin write: a nonzero level drives the masked pins high, zero drives them low.
void HAL_GPIO_WritePin(GPIO_TypeDef *port, std::uint16_t pin, GPIO_PinState state);
// Pin read: GPIO_PIN_SET when the input is high.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, std::uint16_t pin);
// Milliseconds since start (uwTick); compare two readings only by unsigned subtraction.
std::uint32_t HAL_GetTick();

// Core clock in Hz: 4000000 from reset, 80000000 after SystemClock_Config.
extern std::uint32_t SystemCoreClock;
// The one UART handle; the logic uses only its Instance.
extern UART_HandleTypeDef huart2;

// Result of the set-up calls.
enum HAL_StatusTypeDef : std::uint8_t {
  HAL_OK = 0U,
  HAL_ERROR = 1U,
  HAL_BUSY = 2U,
  HAL_TIMEOUT = 3U
};

// Start-up steps 1 to 4 of main: board set-up on the chip, virtual-board start on the host.
HAL_StatusTypeDef HAL_Init();
void SystemClock_Config();
void MX_GPIO_Init();
void MX_USART2_UART_Init();
