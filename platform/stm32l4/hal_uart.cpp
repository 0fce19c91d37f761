// HAL subset, UART: asynchronous line set-up with the divisor rule and enable acknowledges.
#include "hal_uart.h"

#include "hal_internal.h"
#include "hal_rcc.h"
#include "registers.h"

namespace {

constexpr std::uint32_t HSI16_HZ = 16000000U;
constexpr std::uint32_t CR1_FIELDS = reg::USART_CR1_M0 | reg::USART_CR1_M1 | reg::USART_CR1_PCE |
                                     reg::USART_CR1_PS | reg::USART_CR1_TE | reg::USART_CR1_RE |
                                     reg::USART_CR1_OVER8;
constexpr std::uint32_t CR3_FIELDS =
    reg::USART_CR3_RTSE | reg::USART_CR3_CTSE | reg::USART_CR3_ONEBIT;

// The values this subset supports: 7, 8 or 9 data bits, any parity, any mode, 1 stop bit,
// any flow control, oversampling by 16, no advanced feature.
bool Uart_IsValid(const UART_HandleTypeDef &huart) {
  const UART_InitTypeDef &init = huart.Init;
  const std::uint32_t wordBits = reg::USART_CR1_M0 | reg::USART_CR1_M1;
  return huart.Instance == USART2 && init.BaudRate != 0U && (init.WordLength & ~wordBits) == 0U &&
         init.WordLength != wordBits &&
         (init.Parity & ~(reg::USART_CR1_PCE | reg::USART_CR1_PS)) == 0U &&
         (init.Mode & ~UART_MODE_TX_RX) == 0U && init.Mode != 0U &&
         init.StopBits == UART_STOPBITS_1 &&
         (init.HwFlowCtl & ~(reg::USART_CR3_RTSE | reg::USART_CR3_CTSE)) == 0U &&
         init.OverSampling == UART_OVERSAMPLING_16 &&
         (init.OneBitSampling & ~reg::USART_CR3_ONEBIT) == 0U &&
         huart.AdvancedInit.AdvFeatureInit == UART_ADVFEATURE_NO_INIT;
}

// USART2's kernel clock as selected in CCIPR.
std::uint32_t Uart_KernelClockHz() {
  const std::uint32_t source =
      (reg::RCC().CCIPR & reg::RCC_CCIPR_USART2SEL_MASK) >> reg::RCC_CCIPR_USART2SEL_POS;
  switch (source) {
    case RCC_USART2CLKSOURCE_PCLK1:
      return HAL_RCC_GetPCLK1Freq();
    case RCC_USART2CLKSOURCE_SYSCLK:
      return Rcc_SysclkHz();
    case RCC_USART2CLKSOURCE_HSI:
      return HSI16_HZ;
    default:
      return 32768U; // LSE
  }
}

// Divisor rounded to nearest, oversampling by 16; 0 when outside what the USART accepts.
std::uint32_t Uart_Divisor(std::uint32_t clockHz, std::uint32_t baud) {
  const std::uint32_t divisor = (clockHz + baud / 2U) / baud; // kernel clocks <= 80 MHz
  return divisor >= UART_BRR_MIN && divisor <= UART_BRR_MAX ? divisor : 0U;
}

// Line settings, written with the USART disabled; asynchronous mode only.
void Uart_Program(USART_TypeDef &usart, const UART_InitTypeDef &init, std::uint32_t divisor) {
  usart.CR1 =
      (usart.CR1 & ~CR1_FIELDS) | init.WordLength | init.Parity | init.Mode | init.OverSampling;
  usart.CR2 = (usart.CR2 & ~reg::USART_CR2_STOP_MASK) | init.StopBits;
  usart.CR3 = (usart.CR3 & ~CR3_FIELDS) | init.HwFlowCtl | init.OneBitSampling;
  usart.BRR = divisor;
  usart.CR2 = usart.CR2 & ~(reg::USART_CR2_LINEN | reg::USART_CR2_CLKEN);
  usart.CR3 = usart.CR3 & ~(reg::USART_CR3_SCEN | reg::USART_CR3_HDSEL | reg::USART_CR3_IREN);
}

// Transmitter first, then receiver, each only if enabled.
bool Uart_WaitAcknowledged(const USART_TypeDef &usart, std::uint32_t mode) {
  if ((mode & UART_MODE_TX) != 0U && !Hal_WaitFor(usart.ISR, reg::USART_ISR_TEACK,
                                                  reg::USART_ISR_TEACK, HAL_UART_ACK_TIMEOUT_MS)) {
    return false;
  }
  return (mode & UART_MODE_RX) == 0U || Hal_WaitFor(usart.ISR, reg::USART_ISR_REACK,
                                                    reg::USART_ISR_REACK, HAL_UART_ACK_TIMEOUT_MS);
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr || !Uart_IsValid(*huart)) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
  huart->gState = HAL_UART_STATE_BUSY;
  const std::uint32_t divisor = Uart_Divisor(Uart_KernelClockHz(), huart->Init.BaudRate);
  if (divisor == 0U) {
    huart->gState = HAL_UART_STATE_ERROR;
    return HAL_ERROR;
  }
  USART_TypeDef &usart = *huart->Instance;
  usart.CR1 = usart.CR1 & ~reg::USART_CR1_UE;
  Uart_Program(usart, huart->Init, divisor);
  usart.CR1 = usart.CR1 | reg::USART_CR1_UE;
  const bool acknowledged = Uart_WaitAcknowledged(usart, huart->Init.Mode);
  huart->gState = HAL_UART_STATE_READY;
  return acknowledged ? HAL_OK : HAL_TIMEOUT;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  static_cast<void>(huart);
}
