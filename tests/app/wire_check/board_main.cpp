// The wire check as a board image: the wire format as compiled for the chip, run case by case
// against newlib's routines, the report written on USART2, then nothing more.
#include <string_view>

#include "seam.h" // HAL_Init, SystemClock_Config, MX_USART2_UART_Init, huart2
#include "wire_check.h"

namespace {

// Polled, a byte at a time: the check has nothing else to do.
void Uart_Write(std::string_view text) {
  for (const char c : text) {
    while ((huart2.Instance->ISR & USART_ISR_TXE) == 0U) {
    }
    huart2.Instance->TDR = static_cast<std::uint8_t>(c);
  }
}

} // namespace

// Declared ahead of its definition so it has a prototype under whatever name a build gives it.
int main();

int main() {
  static_cast<void>(HAL_Init());
  SystemClock_Config();
  MX_USART2_UART_Init();
  static_cast<void>(WireCheck_Run(Uart_Write));
  for (;;) {
  }
}
