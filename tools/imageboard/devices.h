// The image board's clock, fault record, register-block interface and its bus.
//
// Time has two units: core cycles (what DWT_CYCCNT and SysTick count, one per instruction
// executed in this model) and virtual time in 12.5 ns units, a core cycle at 80 MHz, which
// scripts, the serial line and the printed frame times use. Before the clock set-up the core
// runs from MSI at 4 MHz, so a cycle is then 20 units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ib {

inline constexpr std::uint32_t kUnitsPerSecond = 80000000;
inline constexpr std::uint64_t kUnitsPerMs = kUnitsPerSecond / 1000;
inline constexpr std::uint64_t kUnitsPerUs = kUnitsPerMs / 1000;
inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

struct Clock {
  std::uint64_t cycles = 0;         // core cycles since power-on
  std::uint64_t now = 0;            // virtual time since power-on, 12.5 ns units
  std::uint32_t unitsPerCycle = 20; // 80 MHz / core clock: 4 MHz MSI from reset
};

// The first reason a run cannot go on; later ones are dropped, since they follow from it.
class Faults {
 public:
  void Raise(const std::string &message) {
    if (message_.empty()) message_ = message;
  }
  bool Raised() const { return !message_.empty(); }
  const std::string &Message() const { return message_; }

 private:
  std::string message_;
};

// One register block. Read and Write get the offset of a 32-bit aligned word access and
// return false where the block has no modelled register.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool Read(std::uint32_t offset, std::uint32_t *value) = 0;
  virtual bool Write(std::uint32_t offset, std::uint32_t value) = 0;
};

// A register read that succeeds with this word.
inline bool Give(std::uint32_t *value, std::uint32_t word) {
  *value = word;
  return true;
}

// A register block at its address, and the clock-enable bit without which the chip ignores
// it (none for the core's own registers and the flash interface).
struct Region {
  const char *name;
  std::uint32_t base;
  std::uint32_t size;
  Device *device;
  const std::uint32_t *enableRegister = nullptr;
  std::uint32_t enableBit = 0;
};

// Routes peripheral accesses to their blocks; anything else is a fault.
class Bus {
 public:
  explicit Bus(Faults &faults) : faults_(faults) {}
  void Add(const Region &region) { regions_.push_back(region); }
  const std::vector<Region> &Regions() const { return regions_; }
  // The value read, 0 after a fault.
  std::uint32_t Read(std::uint32_t address, unsigned size);
  void Write(std::uint32_t address, unsigned size, std::uint32_t value);

 private:
  const Region *Decode(std::uint32_t address, unsigned size, const char *verb);

  Faults &faults_;
  std::vector<Region> regions_;
};

std::string Hex(std::uint32_t value);

} // namespace ib
