// USART2 on the virtual board: a receive line with overrun and injected faults, and a
// transmitter with a data register and a shift register.
#include <algorithm>
#include <string>

#include "board_state.h"
#include "seam.h"

namespace vb::detail {

namespace {

constexpr std::uint32_t kIsrTc = 1U << 6;
constexpr std::uint32_t kIsrTeack = 1U << 21;
constexpr std::uint32_t kIsrReack = 1U << 22;
constexpr std::uint32_t kErrorBits = USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

std::uint32_t FaultFlag(LineFault fault) {
  switch (fault) {
    case LineFault::Framing:
      return USART_ISR_FE;
    case LineFault::Noise:
      return USART_ISR_NE;
    case LineFault::None:
      break;
  }
  return 0;
}

// The stop bit of the front byte has ended: it lands in RDR, or is lost if RDR is still full.
void Deliver(State &s) {
  Usart &u = s.usart;
  const RxByte byte = u.rxQueue.front();
  u.rxQueue.pop_front();
  u.rxLineFreeAt = u.rxNextArrival;
  if (u.rxne) {
    u.errorFlags = u.errorFlags | USART_ISR_ORE;
    ++u.rxLost;
  } else {
    u.rdr = byte.value;
    u.rxne = true;
    u.errorFlags = u.errorFlags | FaultFlag(byte.fault);
  }
  if (byte.overrunAfter) u.errorFlags = u.errorFlags | USART_ISR_ORE;
  if (!u.rxQueue.empty()) u.rxNextArrival = u.rxLineFreeAt + u.charUnits;
}

// The stop bit of the byte in the shift register has ended; TDR's byte follows it at once.
void FinishShift(State &s) {
  Usart &u = s.usart;
  u.txLog.push_back({u.shiftEnd, u.shiftByte});
  if (s.watchTxValue == u.shiftByte) s.watchTxSeen = true;
  if (!u.tdrFull) {
    u.shiftBusy = false;
    return;
  }
  u.shiftByte = u.tdr;
  u.tdrFull = false;
  u.shiftEnd += u.charUnits;
}

} // namespace

void Usart_Advance(State &s) {
  Usart &u = s.usart;
  if (!u.enabled) return;
  while (!u.rxQueue.empty() && u.rxNextArrival <= s.now)
    Deliver(s);
  while (u.shiftBusy && u.shiftEnd <= s.now)
    FinishShift(s);
}

std::uint64_t Usart_NextEvent(const State &s) {
  const Usart &u = s.usart;
  if (!u.enabled) return kNever;
  std::uint64_t next = kNever;
  if (!u.rxQueue.empty()) next = u.rxNextArrival;
  if (u.shiftBusy) next = std::min(next, u.shiftEnd);
  return next;
}

// 115200 baud from the present core clock, rounded as the board's divisor is; bytes that
// were queued before the receiver was on start their way now.
void Usart_Enable(State &s) {
  Usart &u = s.usart;
  const std::uint32_t divisor = (SystemCoreClock + kBaud / 2U) / kBaud;
  u.charUnits = std::uint64_t{10U} * divisor * s.unitsPerCycle;
  u.enabled = true;
  u.rxLineFreeAt = s.now;
  if (!u.rxQueue.empty()) u.rxNextArrival = s.now + u.charUnits;
  RecomputeStop(s);
}

void Usart_Queue(State &s, std::uint8_t byte, LineFault fault) {
  Usart &u = s.usart;
  const std::size_t limit = s.options.rxQueueLimit;
  if (limit > 0 && u.rxQueue.size() >= limit) {
    u.rxQueue.back().overrunAfter = true;
    ++u.rxLost;
    return;
  }
  if (u.rxQueue.empty() && u.enabled) {
    u.rxNextArrival = std::max(s.now, u.rxLineFreeAt) + u.charUnits;
  }
  u.rxQueue.push_back({byte, fault});
}

void Usart_Write(State &s, std::uint8_t byte) {
  Usart &u = s.usart;
  ++u.tdrWrites;
  if (!u.enabled) return;
  if (u.tdrFull) {
    ++u.tdrOverwrites; // the waiting byte is replaced and never sent
    u.tdr = byte;
  } else if (u.shiftBusy) {
    u.tdr = byte;
    u.tdrFull = true;
  } else {
    u.shiftByte = byte;
    u.shiftBusy = true;
    u.shiftEnd = s.now + u.charUnits;
    RecomputeStop(s);
  }
}

std::uint8_t Usart_ReadRdr(State &s) {
  ++s.rdrReads;
  if (s.usart.lastIsrClean) ++s.rdrCleanReads;
  s.usart.rxne = false;
  return s.usart.rdr;
}

std::uint32_t Usart_ReadIsr(State &s) {
  Usart &u = s.usart;
  u.lastIsrClean = (u.errorFlags & kErrorBits) == 0U;
  if (!u.enabled) return 0;
  std::uint32_t isr = u.errorFlags | kIsrTeack | kIsrReack;
  if (u.rxne) isr = isr | USART_ISR_RXNE;
  if (!u.tdrFull) isr = isr | USART_ISR_TXE;
  if (!u.tdrFull && !u.shiftBusy) isr = isr | kIsrTc;
  return isr;
}

void Usart_ClearFlags(State &s, std::uint32_t mask) {
  s.usart.errorFlags = s.usart.errorFlags & ~(mask & kErrorBits);
}

} // namespace vb::detail

namespace vb {

using namespace detail;

void Send(std::string_view bytes) {
  for (const char c : bytes)
    SendByte(static_cast<std::uint8_t>(c));
}

void SendByte(std::uint8_t byte, LineFault fault) {
  State &s = BoardState();
  Usart_Queue(s, byte, fault);
  RecomputeStop(s);
}

std::size_t PendingRx() {
  return BoardState().usart.rxQueue.size();
}
const std::vector<TxByte> &TxLog() {
  return BoardState().usart.txLog;
}

void ClearTxLog() {
  BoardState().usart.txLog.clear();
}

std::string TxText() {
  std::string text;
  for (const TxByte &b : BoardState().usart.txLog) {
    // cppcheck-suppress useStlAlgorithm ; a copy loop says it more simply than a transform
    text.push_back(static_cast<char>(b.value));
  }
  return text;
}

std::uint64_t TdrWrites() {
  return BoardState().usart.tdrWrites;
}
std::uint64_t TdrOverwrites() {
  return BoardState().usart.tdrOverwrites;
}
std::uint64_t RxLost() {
  return BoardState().usart.rxLost;
}
std::uint64_t RdrReads() {
  return BoardState().rdrReads;
}
std::uint64_t RdrCleanReads() {
  return BoardState().rdrCleanReads;
}

} // namespace vb
