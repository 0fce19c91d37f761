// USART2's receive line and transmitter.
#include "usart2.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ib {

namespace {

constexpr std::uint32_t kCr1Ue = 1U << 0, kCr1Re = 1U << 2, kCr1Te = 1U << 3;
constexpr std::uint32_t kCr1Unmodelled = (1U << 10) | (1U << 12) | (1U << 15) | (1U << 28);
constexpr std::uint32_t kCr2StopMask = 3U << 12;
constexpr std::uint32_t kIsrOre = 1U << 3, kIsrRxne = 1U << 5, kIsrTc = 1U << 6, kIsrTxe = 1U << 7,
                        kIsrTeack = 1U << 21, kIsrReack = 1U << 22;
constexpr std::uint32_t kErrorFlags = (1U << 1) | (1U << 2) | kIsrOre; // FE, NE, ORE
constexpr std::uint32_t kLineBaud = 115200;
constexpr std::uint32_t kBitsPerCharacter = 10; // start, 8 data, stop

} // namespace

std::vector<Frame> Frames(const std::vector<TxByte> &log) {
  std::vector<Frame> frames;
  std::string text;
  for (const TxByte &b : log) {
    if (b.value != '\n') {
      text += static_cast<char>(b.value);
    } else {
      frames.push_back({b.time, text});
      text.clear();
    }
  }
  return frames;
}

Usart2::Usart2(const Clock &clock, Faults &faults, std::function<std::uint32_t()> kernelHz,
               std::function<void(std::uint8_t)> received)
    : clock_(clock),
      faults_(faults),
      kernelHz_(std::move(kernelHz)),
      received_(std::move(received)) {}

// The line runs at 115200 8N1; a set-up that frames characters otherwise, or whose divisor
// misses the line's rate by more than a receiver tolerates, could not talk to the host.
void Usart2::Enable() {
  const std::uint32_t hz = kernelHz_();
  if ((cr1_ & kCr1Unmodelled) != 0U || (words_.Value(0x04) & kCr2StopMask) != 0U) {
    faults_.Raise("USART2: enabled with a character format other than 8N1 at 16x oversampling");
    return;
  }
  const std::uint64_t baud = Brr() >= 16U ? hz / Brr() : 0U;
  if (std::llabs(static_cast<long long>(baud) - kLineBaud) * 50 > kLineBaud) {
    faults_.Raise("USART2: enabled at " + std::to_string(baud) + " baud (BRR " +
                  std::to_string(Brr()) + ", kernel clock " + std::to_string(hz) +
                  " Hz); the line runs at 115200");
    return;
  }
  charUnits_ = std::uint64_t{kBitsPerCharacter} * Brr() * (kUnitsPerSecond / hz);
  rxLineFreeAt_ = clock_.now;
  if (!rxQueue_.empty()) rxNextArrival_ = clock_.now + charUnits_;
}

void Usart2::Send(std::string_view bytes) {
  for (const char c : bytes) {
    if (rxQueue_.empty() && Enabled())
      rxNextArrival_ = std::max(clock_.now, rxLineFreeAt_) + charUnits_;
    rxQueue_.push_back(static_cast<std::uint8_t>(c));
  }
}

// The stop bit of the front byte has ended: it lands in RDR, or is lost to an overrun while
// RDR still holds the byte before it.
void Usart2::Deliver() {
  const std::uint8_t byte = rxQueue_.front();
  rxQueue_.pop_front();
  rxLineFreeAt_ = rxNextArrival_;
  if ((cr1_ & kCr1Re) == 0U) {
    // nothing receives it
  } else if (rxne_) {
    errorFlags_ |= kIsrOre;
    ++rxLost_;
  } else {
    rdr_ = byte;
    rxne_ = true;
  }
  rxNextArrival_ = rxQueue_.empty() ? kNever : rxLineFreeAt_ + charUnits_;
}

// The stop bit of the shifted byte has ended; a byte waiting in TDR follows at once.
void Usart2::FinishShift() {
  txLog_.push_back({shiftEnd_, shiftByte_});
  if (!tdrFull_) {
    shiftBusy_ = false;
    shiftEnd_ = kNever;
    return;
  }
  shiftByte_ = tdr_;
  tdrFull_ = false;
  shiftEnd_ += charUnits_;
}

void Usart2::Advance() {
  while (rxNextArrival_ <= clock_.now)
    Deliver();
  while (shiftEnd_ <= clock_.now)
    FinishShift();
}

std::uint64_t Usart2::NextEvent() const {
  return std::min(rxNextArrival_, shiftEnd_);
}

std::uint32_t Usart2::Isr() const {
  if (!Enabled()) return 0;
  std::uint32_t isr = errorFlags_;
  if ((cr1_ & kCr1Te) != 0U) isr |= kIsrTeack;
  if ((cr1_ & kCr1Re) != 0U) isr |= kIsrReack;
  if (rxne_) isr |= kIsrRxne;
  if (!tdrFull_) isr |= kIsrTxe;
  if (!tdrFull_ && !shiftBusy_) isr |= kIsrTc;
  return isr;
}

bool Usart2::Read(std::uint32_t offset, std::uint32_t *value) {
  if (offset == 0x00) return Give(value, cr1_);
  if (offset == 0x1C) return Give(value, Isr());
  if (offset == 0x28) return Give(value, tdr_);
  if (offset == 0x24) {
    if (rxne_) received_(rdr_);
    rxne_ = false; // reading RDR clears RXNE
    return Give(value, rdr_);
  }
  return words_.Read(offset, value);
}

bool Usart2::Write(std::uint32_t offset, std::uint32_t value) {
  if (offset == 0x00) {
    const bool was = Enabled();
    cr1_ = value;
    if (!was && Enabled()) Enable();
  } else if (offset == 0x20) {
    errorFlags_ &= ~(value & kErrorFlags);
  } else if (offset == 0x28) {
    Transmit(static_cast<std::uint8_t>(value));
  } else {
    return words_.Write(offset, value);
  }
  return true;
}

// A byte for TDR: into the idle shift register at once, else it waits in TDR, where a further
// byte replaces it.
void Usart2::Transmit(std::uint8_t byte) {
  if (!Enabled() || (cr1_ & kCr1Te) == 0U) return; // nothing sends it
  if (tdrFull_) {
    ++tdrOverwrites_;
    tdr_ = byte;
  } else if (shiftBusy_) {
    tdr_ = byte;
    tdrFull_ = true;
  } else {
    shiftByte_ = byte;
    shiftBusy_ = true;
    shiftEnd_ = clock_.now + charUnits_;
  }
}

} // namespace ib
