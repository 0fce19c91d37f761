// Register behaviour of the chip's blocks and the core's SysTick, SCB and DWT.
#include "chip.h"

#include <array>

namespace ib {

// ---------------------------------------------------------------------------------------
// Storage

Storage::Storage(std::initializer_list<Register> registers) {
  // Each slot pairs a register's fixed description with its current value, which starts at the
  // reset level.
  for (const Register &r : registers)
    slots_.push_back({r, r.reset});
}

Storage::Slot *Storage::Find(std::uint32_t offset) {
  for (Slot &s : slots_) {
    if (s.reg.offset == offset) return &s;
  }
  return nullptr;
}

bool Storage::Read(std::uint32_t offset, std::uint32_t *value) {
  const Slot *s = Find(offset);
  if (s == nullptr) return false;
  *value = s->value;
  return true;
}

bool Storage::Write(std::uint32_t offset, std::uint32_t value) {
  Slot *s = Find(offset);
  if (s == nullptr) return false;
  // A write to a read-only register is accepted and dropped; false is kept for an unknown offset,
  // which the bus turns into a fault.
  if (!s->reg.readOnly) s->value = value;
  return true;
}

std::uint32_t Storage::Value(std::uint32_t offset) const {
  const std::uint32_t *at = At(offset);
  return at != nullptr ? *at : 0U;
}

// The pointer leads into slots_ itself, so it follows later writes and stays valid as long as the
// vector does not grow.
const std::uint32_t *Storage::At(std::uint32_t offset) const {
  for (const Slot &s : slots_) {
    if (s.reg.offset == offset) return &s.value;
  }
  return nullptr;
}

FlashInterface::FlashInterface() : Storage({{0x00, 0x00000600}}) {} // ACR: caches on

// The third field marks the register at 0x14 as read-only.
Pwr::Pwr() : Storage({{0x00, 0x00000200}, {0x14, 0, true}}) {} // CR1 range 1; SR2

// ---------------------------------------------------------------------------------------
// RCC

namespace {

constexpr std::uint32_t kHsi16Hz = 16000000;
constexpr std::uint32_t kTopHclkHz = 80000000; // range 1's limit, and the model's time unit
constexpr std::uint32_t kSourceMsi = 0, kSourceHsi = 1, kSourcePll = 3;
constexpr std::uint32_t kCrMsion = 1U << 0, kCrHsion = 1U << 8, kCrHseon = 1U << 16,
                        kCrPllon = 1U << 24, kCrSai1on = 1U << 26, kCrSai2on = 1U << 28;
// These bits are stripped from what is stored and worked out again on reading, so the image cannot
// set them. HSE's bit 17 is among them and therefore reads 0.
constexpr std::uint32_t kCrReadyBits =
    (1U << 1) | (1U << 10) | (1U << 17) | (1U << 25) | (1U << 27) | (1U << 29);
constexpr std::uint32_t kCrMsirgsel = 1U << 3;
constexpr std::uint32_t kPllcfgrPllren = 1U << 24;
constexpr std::uint32_t kCfgrSwsMask = 3U << 2;

// Indexed by a 4-bit range field; the codes 12 to 15 have no entry, and MsiHz gives 0 for them.
constexpr std::array<std::uint32_t, 12> kMsiRangeHz = {100000,   200000,   400000,   800000,
                                                       1000000,  2000000,  4000000,  8000000,
                                                       16000000, 24000000, 32000000, 48000000};
// Shift for each prescaler code: code 8 halves the clock, and code 12 shifts by 6, as there is no
// division by 32.
constexpr std::array<std::uint8_t, 16> kAhbShift = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::array<std::uint8_t, 8> kApbShift = {0, 0, 0, 0, 1, 2, 3, 4};

// Flash wait states that HCLK needs in regulator range 1: one per 16 MHz above the first.
std::uint32_t WaitStatesNeeded(std::uint32_t hclkHz) {
  // 16 MHz needs none and 80 MHz needs 4; subtracting 1 keeps an exact multiple of 16 MHz in the
  // lower step.
  return hclkHz <= 16000000U ? 0U : (hclkHz - 1U) / 16000000U;
}

// Each ready flag follows its enable: MSIRDY bit 1, HSIRDY bit 10, PLLRDY and the two SAI
// PLLs' flags one above their enables. HSE is not fitted on this board.
std::uint32_t ReadyBits(std::uint32_t cr) {
  const std::uint32_t pllsOn = cr & (kCrPllon | kCrSai1on | kCrSai2on);
  return ((cr & kCrMsion) << 1U) | ((cr & kCrHsion) << 2U) | (pllsOn << 1U);
}

} // namespace

Rcc::Rcc(Clock &clock, Faults &faults, const FlashInterface &flash, const Pwr &pwr)
    : clock_(clock), faults_(faults), flash_(flash), pwr_(pwr) {}

std::uint32_t Rcc::Cr() const {
  return (cr_ & ~kCrReadyBits) | ReadyBits(cr_);
}

bool Rcc::SourceReady(std::uint32_t source) const {
  switch (source) {
    case kSourceMsi:
      return (cr_ & kCrMsion) != 0U;
    case kSourceHsi:
      return (cr_ & kCrHsion) != 0U;
    case kSourcePll:
      return (cr_ & kCrPllon) != 0U;
    default:
      return false; // HSE
  }
}

std::uint32_t Rcc::MsiHz() const {
  // MSIRGSEL decides where the range comes from: bits 4 to 7 of CR, or bits 8 to 11 of the
  // register at 0x94.
  const std::uint32_t range =
      (cr_ & kCrMsirgsel) != 0U ? (cr_ >> 4) & 0xFU : (words_.Value(0x94) >> 8) & 0xFU;
  return range < kMsiRangeHz.size() ? kMsiRangeHz[range] : 0U;
}

std::uint32_t Rcc::PllHz() const {
  const std::uint32_t pllcfgr = words_.Value(0x0C);
  const std::uint32_t source = pllcfgr & 3U;
  // An unknown or absent source gives 0 Hz, which Retime reports once SYSCLK uses the PLL.
  const std::uint64_t inputHz = source == 1U ? MsiHz() : source == 2U ? kHsi16Hz : 0U;
  const std::uint64_t m = ((pllcfgr >> 4) & 7U) + 1U;
  const std::uint64_t n = (pllcfgr >> 8) & 0x7FU;
  const std::uint64_t r = (((pllcfgr >> 25) & 3U) + 1U) * 2U;
  // With a 4 MHz input, m 1, n 40 and r 2 this gives 80 MHz. The 64-bit operands matter: 48 MHz
  // times 127 does not fit in 32 bits.
  return static_cast<std::uint32_t>(inputHz / m * n / r);
}

std::uint32_t Rcc::SysclkHz() const {
  // Goes by SWS, the switch's status, and not by SW, the request, which may name a source that is
  // not running.
  switch ((cfgr_ & kCfgrSwsMask) >> 2) {
    case kSourceMsi:
      return MsiHz();
    case kSourceHsi:
      return kHsi16Hz;
    case kSourcePll:
      return PllHz();
    default:
      return 0U;
  }
}

std::uint32_t Rcc::HclkHz() const {
  return SysclkHz() >> kAhbShift[(cfgr_ >> 4) & 0xFU];
}

std::uint32_t Rcc::Usart2KernelHz() const {
  // With HCLK at 80 MHz and an APB1 code of 4, selector 0 gives 40 MHz.
  switch ((words_.Value(0x88) >> 2) & 3U) {
    case 0:
      return HclkHz() >> kApbShift[(cfgr_ >> 8) & 7U];
    case 1:
      return SysclkHz();
    case 2:
      return kHsi16Hz;
    default:
      return 0U; // LSE: not fitted
  }
}

bool Rcc::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x00) return Give(value, Cr());
  if (offset == 0x08) return Give(value, cfgr_);
  return words_.Read(offset, value);
}

bool Rcc::Write(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x00) {
    if ((value & kCrHseon) != 0U) faults_.Raise("RCC: HSE switched on, but none is fitted");
    cr_ = value & ~kCrReadyBits;
  } else if (offset == 0x08) {
    // SWS follows SW at once when the chosen source runs, as the switch completes
    const std::uint32_t source = value & 3U;
    // If the requested source is off, SWS keeps its former value and the core stays on the old
    // clock.
    const std::uint32_t sws = SourceReady(source) ? source << 2 : cfgr_ & kCfgrSwsMask;
    cfgr_ = (value & ~kCfgrSwsMask) | sws;
  } else if (!words_.Write(offset, value)) {
    return false;
  }
  // Any of these registers can alter the clock, so each accepted write checks the whole tree
  // again.
  CheckClockTree();
  return true;
}

void Rcc::Retime() {
  const std::uint32_t hz = HclkHz();
  // The 0 test comes first, as it guards the remainder. 16 MHz passes and gives 5 units per cycle;
  // 48 MHz does not divide 80 MHz and is a fault, with the previous rate left in force.
  if (hz == 0U || hz > kTopHclkHz || kTopHclkHz % hz != 0U) {
    faults_.Raise("RCC: core clock " + std::to_string(hz) +
                  " Hz; the board models clocks that divide 80 MHz");
    return;
  }
  hclkHz_ = hz;
  clock_.unitsPerCycle = kTopHclkHz / hz;
}

// The order counts: a rate is worth computing only once its source is known to run, and the wait
// states are checked against the rate that Retime has just stored.
void Rcc::CheckClockTree() {
  const std::uint32_t source = (cfgr_ & kCfgrSwsMask) >> 2;
  if (!SourceReady(source)) {
    faults_.Raise("RCC: the oscillator that drives SYSCLK was switched off");
    return;
  }
  if (source == kSourcePll && (words_.Value(0x0C) & kPllcfgrPllren) == 0U) {
    faults_.Raise("RCC: SYSCLK runs from the PLL with its R output (PLLREN) disabled");
    return;
  }
  if (HclkHz() != hclkHz_) Retime();
  if (!pwr_.RangeOne()) {
    faults_.Raise("PWR: only regulator range 1 is modelled");
    return;
  }
  const std::uint32_t needed = WaitStatesNeeded(hclkHz_);
  // Checked as part of an RCC write, so the image has to raise the wait states before it switches
  // to a faster clock.
  if (flash_.WaitStates() < needed) {
    faults_.Raise("FLASH: HCLK " + std::to_string(hclkHz_) + " Hz with " +
                  std::to_string(flash_.WaitStates()) + " wait states; range 1 needs " +
                  std::to_string(needed));
  }
}

// ---------------------------------------------------------------------------------------
// GPIO

GpioPort::GpioPort(char name, std::uint32_t moder, std::uint32_t ospeedr, std::uint32_t pupdr,
                   PinListener &listener)
    : name_(name),
      listener_(listener),
      moder_(moder),
      words_({{0x04, 0}, {0x08, ospeedr}, {0x0C, pupdr}, {0x20, 0}, {0x24, 0}}) {}

std::uint32_t GpioPort::OutputMask() const {
  std::uint32_t mask = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    // Two mode bits per pin, and only 01 is a general-purpose output; alternate-function and
    // analog pins are left out.
    if (((moder_ >> (2U * pin)) & 3U) == 1U) mask |= 1U << pin;
  }
  return mask;
}

void GpioPort::Set(std::uint32_t *reg, std::uint32_t value) {
  // Comparing the driven levels before and after means that the listener hears only of real
  // changes, once per pin. MODER goes through here as well as ODR, since a change of mode can
  // alter what a pin drives.
  const std::uint32_t before = Driven();
  *reg = value;
  const std::uint32_t changed = before ^ Driven();
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (((changed >> pin) & 1U) != 0U) listener_.PinChanged(name_, pin, Driven(pin));
  }
}

// Changes only what IDR reads; the listener is not called, so the board records button edges
// itself.
void GpioPort::SetInput(unsigned pin, bool high) {
  inputs_ = high ? inputs_ | (1U << pin) : inputs_ & ~(1U << pin);
}

// BSRR and BRR read as 0; a write to IDR is ignored; BSRR's set half wins over its reset half.
bool GpioPort::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x00) return Give(value, moder_);
  // An output pin reads back its driven level, the others read the level set from outside.
  if (offset == 0x10) return Give(value, Driven() | (inputs_ & ~OutputMask()));
  if (offset == 0x14) return Give(value, odr_);
  if (offset == 0x18 || offset == 0x28) return Give(value, 0);
  return words_.Read(offset, value);
}

bool GpioPort::Write(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t low = value & 0xFFFFU;
  if (offset == 0x00) {
    Set(&moder_, value);
  } else if (offset == 0x14) {
    Set(&odr_, low);
  } else if (offset == 0x18) {
    // For 0x00300010 the set half names pin 4 and the reset half pins 4 and 5: pin 4 goes high and
    // only pin 5 is cleared.
    Set(&odr_, (odr_ | low) & ~((value >> 16) & ~low));
  } else if (offset == 0x28) {
    Set(&odr_, odr_ & ~low);
  } else if (offset != 0x10) {
    return words_.Write(offset, value);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// SysTick

namespace {

constexpr std::uint32_t kTickEnable = 1U << 0, kTickInt = 1U << 1, kTickClkSource = 1U << 2;
constexpr std::uint32_t kTickCountFlag = 1U << 16;

} // namespace

SysTick::SysTick(const Clock &clock, Faults &faults) : clock_(clock), faults_(faults) {}

// From VAL 0 the counter takes LOAD on the next cycle and counts it down, so the first 0
// comes LOAD + 1 cycles later; a RELOAD of 0 keeps it at 0.
void SysTick::Start(std::uint32_t fromValue) {
  if (load_ == 0U) {
    due_ = kNever;
  } else {
    // With LOAD 999, a start from 0 falls due after 1000 cycles, while a count stopped at 5
    // resumes and falls due after 5.
    due_ = clock_.cycles + (fromValue == 0U ? std::uint64_t{load_} + 1U : fromValue);
  }
}

bool SysTick::Expire() {
  countFlag_ = true;
  // Counts on from the previous due cycle and not from the present one, so an expiry handled late
  // does not shift those after it.
  due_ = load_ == 0U ? kNever : due_ + load_ + 1U;
  // COUNTFLAG is set in any case; the result only says whether an exception is to become pending.
  return (ctrl_ & kTickInt) != 0U;
}

std::uint32_t SysTick::Value() const {
  // Right after a start from 0 with LOAD 999 the due cycle is 1000 away and the remainder is 0;
  // one cycle later it is 999.
  return due_ == kNever ? value_
                        : static_cast<std::uint32_t>((due_ - clock_.cycles) % (load_ + 1U));
}

bool SysTick::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x00) {
    *value = ctrl_ | (countFlag_ ? kTickCountFlag : 0U);
    countFlag_ = false; // reading CTRL clears COUNTFLAG
    return true;
  }
  if (offset == 0x04) return Give(value, load_);
  if (offset == 0x08) return Give(value, Value());
  return false;
}

bool SysTick::Write(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x00) {
    const bool was = (ctrl_ & kTickEnable) != 0U;
    const bool on = (value & kTickEnable) != 0U;
    if (on && (value & kTickClkSource) == 0U)
      faults_.Raise("SysTick: only the processor clock (CLKSOURCE 1) is modelled");
    if (was && !on) {
      // The count is derived from due_, so it has to be saved before due_ is cleared.
      value_ = Value();
      due_ = kNever;
    }
    ctrl_ = value & (kTickEnable | kTickInt | kTickClkSource);
    // Only a change from off to on starts the counter; writing CTRL while it runs does not disturb
    // the count.
    if (!was && on) Start(value_);
  } else if (offset == 0x04) {
    // due_ is left alone, so a running count still ends when planned and the new value sets the
    // period after it.
    load_ = value & 0x00FFFFFFU;
  } else if (offset == 0x08) {
    value_ = 0; // any write clears the counter and COUNTFLAG
    countFlag_ = false;
    if ((ctrl_ & kTickEnable) != 0U) Start(0);
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// DWT and SCB

std::uint32_t Dwt::Count() const {
  const bool counting = traceEnabled_ && (ctrl_ & 1U) != 0U;
  // Truncating the difference to 32 bits gives the wrap of the real counter.
  return counting ? base_ + static_cast<std::uint32_t>(clock_.cycles - since_) : base_;
}

// Called before the counter starts or stops: what it counted so far becomes its base.
void Dwt::Freeze() {
  // Count uses since_, so the base must be taken before since_ moves.
  base_ = Count();
  since_ = clock_.cycles;
}

void Dwt::SetTraceEnabled(bool on) {
  // Has to run under the old setting, as Count depends on traceEnabled_; the control write below
  // follows the same order.
  Freeze();
  traceEnabled_ = on;
}

bool Dwt::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x00) return Give(value, ctrl_);
  if (offset == 0x04) return Give(value, Count());
  return false;
}

bool Dwt::Write(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x00) {
    Freeze();
    ctrl_ = 0x40000000U | (value & 0x0FFFFFFFU); // NUMCOMP is read-only
  } else if (offset == 0x04) {
    base_ = value;
    since_ = clock_.cycles;
  } else {
    return false;
  }
  return true;
}

namespace {

// The key reads back as a different value from the one that must be written, so a read followed by
// a plain write-back is ignored.
constexpr std::uint32_t kAircrKey = 0x05FAU, kAircrKeyStat = 0xFA05U << 16;
constexpr std::uint32_t kAircrPrigroup = 7U << 8;
constexpr std::uint32_t kAircrResets = 7U; // VECTRESET, VECTCLRACTIVE, SYSRESETREQ
constexpr std::uint32_t kDemcrTrcena = 1U << 24;

} // namespace

bool Scb::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x0C) return Give(value, kAircrKeyStat | aircr_);
  if (offset == 0x20) return Give(value, shpr3_);
  if (offset == 0x88) return Give(value, cpacr_);
  if (offset == 0xFC) return Give(value, demcr_);
  return false;
}

bool Scb::Write(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x0C) {
    if ((value >> 16) != kAircrKey) return true; // the chip ignores a write without its key
    if ((value & kAircrResets) != 0U) faults_.Raise("SCB: a reset was requested through AIRCR");
    // Only the priority grouping is stored; reads add the key status to it.
    aircr_ = value & kAircrPrigroup;
  } else if (offset == 0x20) {
    shpr3_ = value;
  } else if (offset == 0x88) {
    cpacr_ = value;
  } else if (offset == 0xFC) {
    demcr_ = value;
    // TRCENA gates the cycle counter, so the DWT is told of each write to this register.
    dwt_.SetTraceEnabled((value & kDemcrTrcena) != 0U);
  } else {
    return false;
  }
  return true;
}

} // namespace ib
