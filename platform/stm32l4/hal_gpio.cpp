// HAL subset, GPIO: pin set-up, pin write and read, EXTI routing of edge-armed inputs.
#include "hal_gpio.h"

#include "hal_rcc.h"
#include "registers.h"

namespace {

constexpr std::uint32_t PIN_COUNT = 16U;

// Replaces the width-bit field of pin `pin` in a register holding one field per pin.
void Field_Set(volatile std::uint32_t &reg, std::uint32_t pin, std::uint32_t width,
               std::uint32_t value) {
  const std::uint32_t shift = pin * width;
  const std::uint32_t mask = ((1U << width) - 1U) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

void Bit_Set(volatile std::uint32_t &reg, std::uint32_t bit, bool on) {
  reg = on ? (reg | bit) : (reg & ~bit);
}

// Port index for SYSCFG's EXTI routing: A = 0, B = 1, ...
std::uint32_t Gpio_PortIndex(const GPIO_TypeDef *port) {
  return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(port) - GPIO_BASE_ADDRESS) /
                                    GPIO_PORT_STRIDE);
}

// Routes EXTI line `pin` to the port, sets its edges and masks. SYSCFG is clocked here too,
// so the routing cannot be lost to a missing clock.
void Exti_Config(const GPIO_TypeDef *port, std::uint32_t pin, std::uint32_t mode) {
  RCC_EnableApb2Clock(RCC_APB2ENR_SYSCFGEN);
  Field_Set(reg::SYSCFG().EXTICR[pin / 4U], pin % 4U, 4U, Gpio_PortIndex(port));
  reg::Exti &exti = reg::EXTI();
  const std::uint32_t line = 1U << pin;
  Bit_Set(exti.RTSR1, line, (mode & GPIO_MODE_EXTI_RISING) != 0U);
  Bit_Set(exti.FTSR1, line, (mode & GPIO_MODE_EXTI_FALLING) != 0U);
  Bit_Set(exti.EMR1, line, false);
  Bit_Set(exti.IMR1, line, (mode & GPIO_MODE_EXTI_IT) != 0U);
}

void Gpio_ConfigPin(GPIO_TypeDef *port, std::uint32_t pin, const GPIO_InitTypeDef &init) {
  const std::uint32_t moder = init.Mode & GPIO_MODE_MODER_MASK;
  if (moder == GPIO_MODE_OUTPUT_PP || moder == GPIO_MODE_AF_PP) {
    Field_Set(port->OSPEEDR, pin, 2U, init.Speed);
    Bit_Set(port->OTYPER, 1U << pin, false); // push-pull
  }
  Field_Set(port->PUPDR, pin, 2U, init.Pull);
  if (moder == GPIO_MODE_AF_PP) Field_Set(port->AFR[pin / 8U], pin % 8U, 4U, init.Alternate);
  Field_Set(port->MODER, pin, 2U, moder);
  if ((init.Mode & (GPIO_MODE_EXTI_RISING | GPIO_MODE_EXTI_FALLING | GPIO_MODE_EXTI_IT)) != 0U) {
    Exti_Config(port, pin, init.Mode);
  }
}

} // namespace

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) return;
  for (std::uint32_t pin = 0U; pin < PIN_COUNT; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) != 0U) Gpio_ConfigPin(GPIOx, pin, *GPIO_Init);
  }
}

// BSRR sets (low half) or resets (high half) the masked pins in one write.
void HAL_GPIO_WritePin(GPIO_TypeDef *port, std::uint16_t pin, GPIO_PinState state) {
  port->BSRR = state != GPIO_PIN_RESET ? static_cast<std::uint32_t>(pin)
                                       : static_cast<std::uint32_t>(pin) << 16U;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, std::uint16_t pin) {
  return (port->IDR & pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
