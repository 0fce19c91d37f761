// USART2 as the image sees it: a receive line fed by the script, paced one 10-bit character
// per character time, with RXNE and ORE as on the chip, and a transmitter with its data
// register and shift register. The character time is 10 bit times of the divisor the image
// programs into BRR, at the kernel clock it selected: 6940 units at 80 MHz and BRR 694, as
// on the virtual board.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip.h" // Storage

namespace ib {

struct TxByte {
  std::uint64_t time; // its stop bit has ended
  std::uint8_t value;
};

// A line the image sent: the time its line feed's stop bit ended, and its text without it.
struct Frame {
  std::uint64_t time;
  std::string text;
};
std::vector<Frame> Frames(const std::vector<TxByte> &log);

class Usart2 final : public Device {
 public:
  // kernelHz gives the USART's kernel clock at the moment it is enabled; received is told of
  // every byte the image takes from RDR.
  Usart2(const Clock &clock, Faults &faults, std::function<std::uint32_t()> kernelHz,
         std::function<void(std::uint8_t)> received);
  bool Read(std::uint32_t offset, std::uint32_t *value) override;
  bool Write(std::uint32_t offset, std::uint32_t value) override;

  // Puts bytes onto the receive line now, after those still on their way; they wait on the
  // line until the receiver is enabled.
  void Send(std::string_view bytes);
  // Delivers received bytes and finishes sent ones due by now.
  void Advance();
  std::uint64_t NextEvent() const;

  const std::vector<TxByte> &TxLog() const { return txLog_; }
  std::uint64_t RxLost() const { return rxLost_; }
  std::uint64_t TdrOverwrites() const { return tdrOverwrites_; }

 private:
  bool Enabled() const { return (cr1_ & 1U) != 0U; }
  std::uint32_t Brr() const { return words_.Value(0x0C) & 0xFFFFU; }
  void Transmit(std::uint8_t byte);
  void Enable();
  void Deliver();
  void FinishShift();
  std::uint32_t Isr() const;

  const Clock &clock_;
  Faults &faults_;
  std::function<std::uint32_t()> kernelHz_;
  std::function<void(std::uint8_t)> received_;
  std::uint32_t cr1_ = 0;
  Storage words_{{0x04, 0}, {0x08, 0}, {0x0C, 0}}; // CR2, CR3, BRR
  std::uint64_t charUnits_ = 0;

  std::deque<std::uint8_t> rxQueue_;
  std::uint64_t rxNextArrival_ = kNever;
  std::uint64_t rxLineFreeAt_ = 0;
  std::uint8_t rdr_ = 0;
  bool rxne_ = false;
  std::uint32_t errorFlags_ = 0; // ORE
  std::uint64_t rxLost_ = 0;

  std::uint8_t tdr_ = 0, shiftByte_ = 0;
  bool tdrFull_ = false, shiftBusy_ = false;
  std::uint64_t shiftEnd_ = kNever;
  std::uint64_t tdrOverwrites_ = 0;
  std::vector<TxByte> txLog_;
};

} // namespace ib
