// The Cortex-M4 core: Unicorn's CPU model with flash and SRAM1 mapped from buffers of ours,
// and exception entry and return done as the core does them (Unicorn has no interrupt
// controller): the basic 8-word frame stacked on the main stack, 8-byte aligned, LR set to
// EXC_RETURN 0xFFFFFFF9 (thread mode, main stack, no floating-point context), and the frame
// taken back when the handler branches to that value.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ib {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 1024 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 96 * 1024; // SRAM1
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;

class Core {
 public:
  // Unicorn's Cortex-M4 with flash (read and execute only) and SRAM1 mapped.
  static std::unique_ptr<Core> Create(std::string *error);
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  uc_engine *Engine() const { return uc_; }
  std::vector<std::uint8_t> &Flash() { return flash_; }
  std::vector<std::uint8_t> &Ram() { return ram_; }
  std::uint32_t Word(std::uint32_t address) const; // flash or RAM; 0 elsewhere

  // Takes an exception before the instruction at returnPc runs. False, with nothing
  // changed, where the core would not take it now: PRIMASK set, or inside an IT block (it
  // is taken a few instructions later, once the block has ended). error says why a frame
  // could not be stacked.
  bool Enter(std::uint32_t returnPc, std::uint32_t handler, std::string *error);
  // The handler branched to EXC_RETURN: the frame is taken back.
  bool Return(std::uint32_t excReturn, std::string *error);

 private:
  Core() = default;
  std::uint32_t Reg(int id) const;
  void SetReg(int id, std::uint32_t value);

  uc_engine *uc_ = nullptr;
  std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(kRamSize, 0);
};

} // namespace ib
