// Virtual-board types behind the seam: ports are identities, registers are proxies.
//
// A register read or write on the chip can have side effects (reading RDR clears RXNE,
// every read of the cycle counter sees time pass). On the host each register is a small
// proxy object whose conversion and assignment call into the virtual board, so the app's
// plain register expressions (`huart2.Instance->ISR & USART_ISR_RXNE`, `DWT_CYCCNT = 0`)
// behave as they do on the chip. Every access costs virtual cycles (see virtual_board.h).
#pragma once

#include <cstdint>

namespace vb {

// The registers the app reaches. Each is a proxy: reading it calls RegRead, assigning to it
// calls RegWrite, and both charge one seam access.
enum class Reg : std::uint8_t { UsartIsr, UsartIcr, UsartRdr, UsartTdr, DwtCyccnt, DwtCtrl, Demcr };

std::uint32_t RegRead(Reg reg);
void RegWrite(Reg reg, std::uint32_t value);

template <Reg R>
struct Register {
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): reads like a volatile
  operator std::uint32_t() const { return RegRead(R); }
  Register &operator=(std::uint32_t value) {
    RegWrite(R, value);
    return *this;
  }
  // `reg = other` of the same register reads it, then writes the value back, as on the chip.
  // NOLINTNEXTLINE(cert-oop54-cpp): a self-assignment must still read and write the register
  Register &operator=(const Register &other) {
    RegWrite(R, static_cast<std::uint32_t>(other));
    return *this;
  }
  Register(const Register &) = delete;
  constexpr Register() = default;
};

} // namespace vb

// A GPIO port on the virtual board: just its letter index (A = 0).
struct GPIO_TypeDef {
  std::uint8_t index;
};
extern GPIO_TypeDef vbGpioPorts[3];
#define GPIOA (&vbGpioPorts[0])
#define GPIOB (&vbGpioPorts[1])
#define GPIOC (&vbGpioPorts[2])

// The four USART2 registers the serial service uses.
struct USART_TypeDef {
  vb::Register<vb::Reg::UsartIsr> ISR;
  vb::Register<vb::Reg::UsartIcr> ICR;
  vb::Register<vb::Reg::UsartRdr> RDR;
  vb::Register<vb::Reg::UsartTdr> TDR;
};
extern USART_TypeDef vbUsart2;
#define USART2 (&vbUsart2)

struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
};

// Core debug and trace registers that start the cycle counter.
extern vb::Register<vb::Reg::DwtCyccnt> DWT_CYCCNT;
extern vb::Register<vb::Reg::DwtCtrl> DWT_CTRL;
extern vb::Register<vb::Reg::Demcr> DEMCR;
