// STM32L476 types behind the seam: GPIO and USART register blocks, the UART handle, DWT.
//
// The register blocks mirror the reference manual's layouts at their real addresses, so the
// app's register expressions (`huart2.Instance->ISR`, `DWT_CYCCNT = 0`) are plain volatile
// accesses on the chip.
#pragma once

#include <cstddef>
#include <cstdint>

// One GPIO port (reference manual: GPIO registers, offsets 0x00 to 0x2C).
struct GPIO_TypeDef {
  volatile std::uint32_t MODER;   // 0x00 mode: 2 bits per pin, 00 input, 01 output, 10 AF
  volatile std::uint32_t OTYPER;  // 0x04 output type: 1 bit per pin, 1 open drain
  volatile std::uint32_t OSPEEDR; // 0x08 output speed: 2 bits per pin
  volatile std::uint32_t PUPDR;   // 0x0C pull-up/pull-down: 2 bits per pin
  volatile std::uint32_t IDR;     // 0x10 input data
  volatile std::uint32_t ODR;     // 0x14 output data
  volatile std::uint32_t BSRR;    // 0x18 bit set (low half) / reset (high half)
  volatile std::uint32_t LCKR;    // 0x1C configuration lock
  volatile std::uint32_t AFR[2];  // 0x20 alternate function: 4 bits per pin, pins 0-7, 8-15
  volatile std::uint32_t BRR;     // 0x28 bit reset
  volatile std::uint32_t ASCR;    // 0x2C analog switch control
};
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10U);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18U);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20U);
static_assert(offsetof(GPIO_TypeDef, ASCR) == 0x2CU);

// GPIO ports sit on AHB2, 0x400 apart from 0x48000000.
constexpr std::uintptr_t GPIO_BASE_ADDRESS = 0x48000000U;
constexpr std::uintptr_t GPIO_PORT_STRIDE = 0x400U;
#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIO_BASE_ADDRESS + 0U * GPIO_PORT_STRIDE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(GPIO_BASE_ADDRESS + 1U * GPIO_PORT_STRIDE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIO_BASE_ADDRESS + 2U * GPIO_PORT_STRIDE))

// One USART (reference manual: USART registers, offsets 0x00 to 0x28).
struct USART_TypeDef {
  volatile std::uint32_t CR1;  // 0x00 control 1: UE, RE, TE, word length, parity
  volatile std::uint32_t CR2;  // 0x04 control 2: stop bits, LIN, clock output
  volatile std::uint32_t CR3;  // 0x08 control 3: flow control, one-bit sampling
  volatile std::uint32_t BRR;  // 0x0C baud rate divisor
  volatile std::uint32_t GTPR; // 0x10 guard time and prescaler
  volatile std::uint32_t RTOR; // 0x14 receiver timeout
  volatile std::uint32_t RQR;  // 0x18 requests
  volatile std::uint32_t ISR;  // 0x1C interrupt and status
  volatile std::uint32_t ICR;  // 0x20 interrupt flag clear
  volatile std::uint32_t RDR;  // 0x24 receive data
  volatile std::uint32_t TDR;  // 0x28 transmit data
};
static_assert(offsetof(USART_TypeDef, BRR) == 0x0CU);
static_assert(offsetof(USART_TypeDef, ISR) == 0x1CU);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28U);

constexpr std::uintptr_t USART2_BASE_ADDRESS = 0x40004400U;
#define USART2 (reinterpret_cast<USART_TypeDef *>(USART2_BASE_ADDRESS))

// Line settings of a UART handle; the values are the register bits they select.
struct UART_InitTypeDef {
  std::uint32_t BaudRate;
  std::uint32_t WordLength;
  std::uint32_t StopBits;
  std::uint32_t Parity;
  std::uint32_t Mode;
  std::uint32_t HwFlowCtl;
  std::uint32_t OverSampling;
  std::uint32_t OneBitSampling;
};

// Advanced features (pin swap, inversion, auto-baud); only "none" is supported.
struct UART_AdvFeatureInitTypeDef {
  std::uint32_t AdvFeatureInit;
};

// Handle states: RESET until the first HAL_UART_Init, which runs the MSP hook once.
enum HAL_UART_StateTypeDef : std::uint32_t {
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_ERROR = 0xE0U,
};

struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  HAL_UART_StateTypeDef gState; // owned by the HAL
};

// Core debug registers that start the cycle counter (Armv7-M: DWT and DEMCR).
#define DWT_CTRL (*reinterpret_cast<volatile std::uint32_t *>(0xE0001000U))
#define DWT_CYCCNT (*reinterpret_cast<volatile std::uint32_t *>(0xE0001004U))
#define DEMCR (*reinterpret_cast<volatile std::uint32_t *>(0xE000EDFCU))
