// The STM32L476's register blocks that the board image touches, each modelled as far as the
// image's set-up and loop use it: register addresses and bit positions as in
// platform/stm32l4/registers.h and seam_target.h (reference manual RM0351, Armv7-M).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devices.h"

namespace ib {

// Plain read/write registers at fixed offsets, each from its reset value; a read-only one
// ignores writes. The blocks below keep their plain words in one and spell out only the
// registers with behaviour of their own.
class Storage : public Device {
 public:
  struct Register {
    std::uint32_t offset;
    std::uint32_t reset;
    bool readOnly = false;
  };
  explicit Storage(std::initializer_list<Register> registers);
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;
  std::uint32_t Value(std::uint32_t offset) const;
  const std::uint32_t *At(std::uint32_t offset) const;

 private:
  struct Slot {
    Register reg;
    std::uint32_t value;
  };
  Slot *Find(std::uint32_t offset);
  std::vector<Slot> slots_;
};

// Flash interface: ACR with its wait states (LATENCY, bits 0 to 2).
class FlashInterface final : public Storage {
 public:
  FlashInterface();
  std::uint32_t WaitStates() const { return Value(0x00) & 7U; }
};

// Power control: CR1 with the regulator range (VOS, bits 9 and 10: 1 is range 1, the reset
// range); SR2's VOSF (bit 10) reads 0: the regulator settles at once.
class Pwr final : public Storage {
 public:
  Pwr();
  bool RangeOne() const { return ((Value(0x00) >> 9) & 3U) == 1U; }
};

// Reset and clock control: oscillators (each ready as soon as it is switched on; the PLL
// locks at once), the system clock switch, the bus dividers, the peripheral clock enables
// and USART2's kernel clock. Every change of the core clock re-times the board's clock and
// is checked against the flash wait states and the regulator range.
class Rcc final : public Device {
 public:
  Rcc(Clock &clock, Faults &faults, const FlashInterface &flash, const Pwr &pwr);
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;

  std::uint32_t HclkHz() const;
  std::uint32_t Usart2KernelHz() const;
  // The register words, for the blocks their bits clock.
  const std::uint32_t *Ahb2Enr() const { return words_.At(0x4C); }
  const std::uint32_t *Apb1Enr1() const { return words_.At(0x58); }
  const std::uint32_t *Apb2Enr() const { return words_.At(0x60); }
  // Checks the clock tree as it now stands; called after every change that bears on it.
  void CheckClockTree();

 private:
  std::uint32_t Cr() const;
  std::uint32_t SysclkHz() const;
  std::uint32_t MsiHz() const;
  std::uint32_t PllHz() const;
  bool SourceReady(std::uint32_t source) const;
  void Retime();

  Clock &clock_;
  Faults &faults_;
  const FlashInterface &flash_;
  const Pwr &pwr_;
  std::uint32_t cr_ = 0x00000063; // MSI on and ready, range 6 (4 MHz)
  std::uint32_t cfgr_ = 0;        // MSI is SYSCLK, dividers 1
  // ICSCR (HSI16 trim 16), PLLCFGR, the clock enables, CCIPR, CSR (MSI range 6 after standby)
  Storage words_{{0x04, 0x10000000}, {0x0C, 0x00001000}, {0x4C, 0},         {0x58, 0},
                 {0x60, 0},          {0x88, 0},          {0x94, 0x0C000600}};
  std::uint32_t hclkHz_ = 4000000;
};

// What the pins' levels mean to the board that records them.
class PinListener {
 public:
  virtual ~PinListener() = default;
  virtual void PinChanged(char port, unsigned pin, bool high) = 0;
};

// One GPIO port. A pin in output mode drives its ODR bit; any other pin is not driven (it
// shows as low). IDR reads the output pins' levels and, for inputs, what SetInput gave.
class GpioPort final : public Device {
 public:
  GpioPort(char name, std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr,
           PinListener &listener);
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;
  void SetInput(unsigned pin, bool high);
  bool Driven(unsigned pin) const { return ((Driven() >> pin) & 1U) != 0U; }

 private:
  std::uint32_t OutputMask() const;
  std::uint32_t Driven() const { return odr_ & OutputMask(); }
  // Writes MODER or ODR and tells the listener of every pin whose level changed.
  void Set(std::uint32_t *reg, std::uint32_t value);

  char name_;
  PinListener &listener_;
  std::uint32_t moder_, odr_ = 0, inputs_ = 0;
  Storage words_; // OTYPER, OSPEEDR, PUPDR, AFRL, AFRH
};

// SysTick: counts core cycles down from LOAD while enabled (processor clock only); on
// reaching 0 it sets COUNTFLAG, pends its exception if TICKINT is set and reloads.
class SysTick final : public Device {
 public:
  SysTick(const Clock &clock, Faults &faults);
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;
  std::uint64_t DueCycle() const { return due_; }
  // The counter has reached 0 (cycles >= DueCycle()): true if the exception is now pending.
  bool Expire();

 private:
  void Start(std::uint32_t fromValue);
  std::uint32_t Value() const;

  const Clock &clock_;
  Faults &faults_;
  std::uint32_t ctrl_ = 0, load_ = 0, value_ = 0;
  bool countFlag_ = false;
  std::uint64_t due_ = kNever;
};

// The DWT cycle counter: CYCCNT counts core cycles while DEMCR.TRCENA and CYCCNTENA are both
// set, and wraps at 32 bits.
class Dwt final : public Device {
 public:
  explicit Dwt(const Clock &clock) : clock_(clock) {}
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;
  void SetTraceEnabled(bool on);

 private:
  std::uint32_t Count() const;
  void Freeze();

  const Clock &clock_;
  std::uint32_t ctrl_ = 0x40000000; // four comparators, counter off
  bool traceEnabled_ = false;
  std::uint32_t base_ = 0;  // the count when counting last started
  std::uint64_t since_ = 0; // core cycle it started at
};

// System control block words the image uses: AIRCR (priority grouping, written only with
// its key), SHPR3 (SysTick's priority), CPACR (coprocessor access), DEMCR (TRCENA, which
// gates the cycle counter).
class Scb final : public Device {
 public:
  Scb(Faults &faults, Dwt &dwt) : faults_(faults), dwt_(dwt) {}
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;

 private:
  Faults &faults_;
  Dwt &dwt_;
  std::uint32_t aircr_ = 0x00000000, shpr3_ = 0, cpacr_ = 0, demcr_ = 0;
};

} // namespace ib
