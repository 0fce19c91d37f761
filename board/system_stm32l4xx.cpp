// SystemInit: the first code after reset, before the data sections exist.
#include <cstdint>

extern "C" void SystemInit();

namespace {

// Coprocessor access control; CP10 and CP11 are the floating-point unit.
volatile std::uint32_t &Scb_Cpacr() {
  return *reinterpret_cast<volatile std::uint32_t *>(0xE000ED88U);
}
constexpr std::uint32_t CPACR_CP10_CP11_FULL = 0xFU << 20;

} // namespace

// Opens the FPU (full access to CP10 and CP11) and nothing else: the clock stays on MSI at
// 4 MHz and the vector table at the start of flash. Touches no variable.
void SystemInit() {
  Scb_Cpacr() = Scb_Cpacr() | CPACR_CP10_CP11_FULL;
  __asm volatile("dsb\n\tisb" ::: "memory"); // the new access applies from the next instruction
}
