// Register blocks and bit positions of the STM32L476 peripherals and Cortex-M4 core registers
// that the HAL subset programs (reference manual RM0351, Armv7-M architecture manual).
#pragma once

#include <cstddef>
#include <cstdint>

namespace reg {

// Reset and clock control, 0x40021000.
struct Rcc {
  volatile std::uint32_t CR;          // 0x00
  volatile std::uint32_t ICSCR;       // 0x04
  volatile std::uint32_t CFGR;        // 0x08
  volatile std::uint32_t PLLCFGR;     // 0x0C
  volatile std::uint32_t unused1[14]; // 0x10 to 0x44: SAI PLLs, interrupts, resets
  volatile std::uint32_t AHB1ENR;     // 0x48
  volatile std::uint32_t AHB2ENR;     // 0x4C
  volatile std::uint32_t AHB3ENR;     // 0x50
  volatile std::uint32_t unused2;     // 0x54
  volatile std::uint32_t APB1ENR1;    // 0x58
  volatile std::uint32_t APB1ENR2;    // 0x5C
  volatile std::uint32_t APB2ENR;     // 0x60
  volatile std::uint32_t unused3[9];  // 0x64 to 0x84: sleep-mode enables
  volatile std::uint32_t CCIPR;       // 0x88
  volatile std::uint32_t unused4;     // 0x8C
  volatile std::uint32_t BDCR;        // 0x90
  volatile std::uint32_t CSR;         // 0x94
};
static_assert(offsetof(Rcc, AHB2ENR) == 0x4CU);
static_assert(offsetof(Rcc, APB1ENR1) == 0x58U);
static_assert(offsetof(Rcc, APB2ENR) == 0x60U);
static_assert(offsetof(Rcc, CCIPR) == 0x88U);
static_assert(offsetof(Rcc, CSR) == 0x94U);
inline Rcc &RCC() {
  return *reinterpret_cast<Rcc *>(0x40021000U);
}

constexpr std::uint32_t RCC_CR_MSIRDY = 1U << 1;
constexpr std::uint32_t RCC_CR_MSIRGSEL = 1U << 3;
constexpr std::uint32_t RCC_CR_MSIRANGE_POS = 4U;
constexpr std::uint32_t RCC_CR_HSION = 1U << 8;
constexpr std::uint32_t RCC_CR_HSIRDY = 1U << 10;
constexpr std::uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr std::uint32_t RCC_CR_PLLON = 1U << 24;
constexpr std::uint32_t RCC_CR_PLLRDY = 1U << 25;
constexpr std::uint32_t RCC_ICSCR_HSITRIM_POS = 24U;
constexpr std::uint32_t RCC_ICSCR_HSITRIM_MASK = 0x1FU << RCC_ICSCR_HSITRIM_POS;
constexpr std::uint32_t RCC_CFGR_SW_MASK = 3U << 0;
constexpr std::uint32_t RCC_CFGR_SWS_POS = 2U;
constexpr std::uint32_t RCC_CFGR_SWS_MASK = 3U << RCC_CFGR_SWS_POS;
constexpr std::uint32_t RCC_CFGR_HPRE_POS = 4U;
constexpr std::uint32_t RCC_CFGR_HPRE_MASK = 0xFU << RCC_CFGR_HPRE_POS;
constexpr std::uint32_t RCC_CFGR_PPRE1_POS = 8U;
constexpr std::uint32_t RCC_CFGR_PPRE1_MASK = 7U << RCC_CFGR_PPRE1_POS;
constexpr std::uint32_t RCC_CFGR_PPRE2_POS = 11U;
constexpr std::uint32_t RCC_CFGR_PPRE2_MASK = 7U << RCC_CFGR_PPRE2_POS;
constexpr std::uint32_t RCC_PLLCFGR_PLLSRC_MASK = 3U << 0;
constexpr std::uint32_t RCC_PLLCFGR_PLLM_POS = 4U; // M - 1, 3 bits
constexpr std::uint32_t RCC_PLLCFGR_PLLN_POS = 8U; // N, 7 bits
constexpr std::uint32_t RCC_PLLCFGR_PLLPEN = 1U << 16;
constexpr std::uint32_t RCC_PLLCFGR_PLLP = 1U << 17; // 0: P = 7, 1: P = 17
constexpr std::uint32_t RCC_PLLCFGR_PLLQEN = 1U << 20;
constexpr std::uint32_t RCC_PLLCFGR_PLLQ_POS = 21U; // Q / 2 - 1, 2 bits
constexpr std::uint32_t RCC_PLLCFGR_PLLREN = 1U << 24;
constexpr std::uint32_t RCC_PLLCFGR_PLLR_POS = 25U; // R / 2 - 1, 2 bits
constexpr std::uint32_t RCC_PLLCFGR_FIELDS =        // every field above
    RCC_PLLCFGR_PLLSRC_MASK | (7U << RCC_PLLCFGR_PLLM_POS) | (0x7FU << RCC_PLLCFGR_PLLN_POS) |
    RCC_PLLCFGR_PLLPEN | RCC_PLLCFGR_PLLP | RCC_PLLCFGR_PLLQEN | (3U << RCC_PLLCFGR_PLLQ_POS) |
    RCC_PLLCFGR_PLLREN | (3U << RCC_PLLCFGR_PLLR_POS);
static_assert(RCC_PLLCFGR_FIELDS == 0x07737F73U);
constexpr std::uint32_t RCC_CCIPR_USART2SEL_POS = 2U;
constexpr std::uint32_t RCC_CCIPR_USART2SEL_MASK = 3U << RCC_CCIPR_USART2SEL_POS;
constexpr std::uint32_t RCC_CSR_MSISRANGE_POS = 8U;

// Flash interface, 0x40022000. Not modelled by the emulator: reads 0.
struct Flash {
  volatile std::uint32_t ACR; // 0x00 access control
};
inline Flash &FLASH() {
  return *reinterpret_cast<Flash *>(0x40022000U);
}
constexpr std::uint32_t FLASH_ACR_LATENCY_MASK = 7U << 0;
constexpr std::uint32_t FLASH_ACR_PRFTEN = 1U << 8;

// Power control, 0x40007000. Not modelled by the emulator: reads 0.
struct Pwr {
  volatile std::uint32_t CR1;        // 0x00
  volatile std::uint32_t unused1[4]; // 0x04 to 0x10
  volatile std::uint32_t SR2;        // 0x14
};
static_assert(offsetof(Pwr, SR2) == 0x14U);
inline Pwr &PWR() {
  return *reinterpret_cast<Pwr *>(0x40007000U);
}
constexpr std::uint32_t PWR_CR1_VOS_MASK = 3U << 9;
constexpr std::uint32_t PWR_SR2_VOSF = 1U << 10;

// System configuration controller, 0x40010000: EXTI line to port routing.
struct Syscfg {
  volatile std::uint32_t MEMRMP;    // 0x00
  volatile std::uint32_t CFGR1;     // 0x04
  volatile std::uint32_t EXTICR[4]; // 0x08 to 0x14: 4 bits per line, port index A = 0
};
static_assert(offsetof(Syscfg, EXTICR) == 0x08U);
inline Syscfg &SYSCFG() {
  return *reinterpret_cast<Syscfg *>(0x40010000U);
}

// Extended interrupt and event controller, 0x40010400: lines 0 to 31.
struct Exti {
  volatile std::uint32_t IMR1;   // 0x00 interrupt mask: 1 = request passes
  volatile std::uint32_t EMR1;   // 0x04 event mask
  volatile std::uint32_t RTSR1;  // 0x08 rising trigger
  volatile std::uint32_t FTSR1;  // 0x0C falling trigger
  volatile std::uint32_t SWIER1; // 0x10
  volatile std::uint32_t PR1;    // 0x14 pending
};
inline Exti &EXTI() {
  return *reinterpret_cast<Exti *>(0x40010400U);
}

// SysTick, 0xE000E010.
struct SysTick {
  volatile std::uint32_t CTRL; // 0x00
  volatile std::uint32_t LOAD; // 0x04 24-bit reload
  volatile std::uint32_t VAL;  // 0x08 current value; any write clears it
};
inline SysTick &SYSTICK() {
  return *reinterpret_cast<SysTick *>(0xE000E010U);
}
constexpr std::uint32_t SYSTICK_CTRL_ENABLE = 1U << 0;
constexpr std::uint32_t SYSTICK_CTRL_TICKINT = 1U << 1;
constexpr std::uint32_t SYSTICK_CTRL_CLKSOURCE = 1U << 2; // 1 = processor clock
constexpr std::uint32_t SYSTICK_LOAD_MAX = 0x00FFFFFFU;

// System control block: AIRCR (priority grouping) and SHPR3 (SysTick priority).
inline volatile std::uint32_t &SCB_AIRCR() {
  return *reinterpret_cast<volatile std::uint32_t *>(0xE000ED0CU);
}
inline volatile std::uint32_t &SCB_SHPR3() {
  return *reinterpret_cast<volatile std::uint32_t *>(0xE000ED20U);
}
constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << 16;
constexpr std::uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFU << 16;
constexpr std::uint32_t SCB_AIRCR_PRIGROUP_POS = 8U;
constexpr std::uint32_t SCB_AIRCR_PRIGROUP_MASK = 7U << SCB_AIRCR_PRIGROUP_POS;
constexpr std::uint32_t SCB_SHPR3_SYSTICK_POS = 24U;
constexpr std::uint32_t SCB_SHPR3_SYSTICK_MASK = 0xFFU << SCB_SHPR3_SYSTICK_POS;
// The STM32L4 implements the top 4 bits of each 8-bit priority field.
constexpr std::uint32_t NVIC_PRIORITY_BITS = 4U;

// USART bits the initialisation uses (the seam has the ISR flags of the serial service).
constexpr std::uint32_t USART_CR1_UE = 1U << 0;
constexpr std::uint32_t USART_CR1_RE = 1U << 2;
constexpr std::uint32_t USART_CR1_TE = 1U << 3;
constexpr std::uint32_t USART_CR1_PS = 1U << 9;
constexpr std::uint32_t USART_CR1_PCE = 1U << 10;
constexpr std::uint32_t USART_CR1_M0 = 1U << 12;
constexpr std::uint32_t USART_CR1_OVER8 = 1U << 15;
constexpr std::uint32_t USART_CR1_M1 = 1U << 28;
constexpr std::uint32_t USART_CR2_CLKEN = 1U << 11;
constexpr std::uint32_t USART_CR2_STOP_MASK = 3U << 12;
constexpr std::uint32_t USART_CR2_LINEN = 1U << 14;
constexpr std::uint32_t USART_CR3_IREN = 1U << 1;
constexpr std::uint32_t USART_CR3_HDSEL = 1U << 3;
constexpr std::uint32_t USART_CR3_SCEN = 1U << 5;
constexpr std::uint32_t USART_CR3_RTSE = 1U << 8;
constexpr std::uint32_t USART_CR3_CTSE = 1U << 9;
constexpr std::uint32_t USART_CR3_ONEBIT = 1U << 11;
constexpr std::uint32_t USART_ISR_TEACK = 1U << 21;
constexpr std::uint32_t USART_ISR_REACK = 1U << 22;

} // namespace reg
