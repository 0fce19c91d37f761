// Unicorn set-up and the core's exception entry and return.
#include "core.h"

#include <array>
#include <cstring>

#include "devices.h" // Hex

namespace ib {

namespace {

// The basic frame, lowest address first.
constexpr std::array<int, 6> kStackedRegisters = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                  UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
constexpr std::uint32_t kFrameBytes = 32;
// Enter sets this bit in the stacked xPSR when it skipped a word to align the frame, and Return
// reads it to know whether to give that word back.
constexpr std::uint32_t kXpsrStackAligned = 1U << 9;
// The IT state is split across xPSR bits 25 to 26 and 10 to 15; it is nonzero inside an IT block.
constexpr std::uint32_t kXpsrItBits = (3U << 25) | (0x3FU << 10);

} // namespace

std::unique_ptr<Core> Core::Create(std::string *error) {
  std::unique_ptr<Core> core(new Core());
  uc_err err =
      uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &core->uc_);
  // The model has to be chosen before the memory is mapped, as Unicorn accepts it only on an
  // engine not yet initialised. Each step runs only if the ones before it succeeded, so err keeps
  // the first failure.
  if (err == UC_ERR_OK) err = uc_ctl_set_cpu_model(core->uc_, UC_CPU_ARM_CORTEX_M4);
  if (err == UC_ERR_OK)
    err = uc_mem_map_ptr(core->uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         core->flash_.data());
  // Unicorn works directly on these buffers, so Word, Enter and Return see the memory the emulated
  // code sees. The vectors must not be resized while the engine is open.
  if (err == UC_ERR_OK)
    err = uc_mem_map_ptr(core->uc_, kRamBase, kRamSize, UC_PROT_ALL, core->ram_.data());
  if (err != UC_ERR_OK) {
    *error = std::string("unicorn: ") + uc_strerror(err);
    return nullptr;
  }
  return core;
}

Core::~Core() {
  if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t Core::Reg(int id) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void Core::SetReg(int id, std::uint32_t value) {
  uc_reg_write(uc_, id, &value);
}

std::uint32_t Core::Word(std::uint32_t address) const {
  std::uint32_t value = 0;
  // The subtraction is unsigned, so an address below the base wraps to a huge offset and one
  // comparison covers both ends.
  if (address - kFlashBase <= kFlashSize - 4) {
    std::memcpy(&value, flash_.data() + (address - kFlashBase), 4);
  } else if (address - kRamBase <= kRamSize - 4) {
    std::memcpy(&value, ram_.data() + (address - kRamBase), 4);
  }
  return value;
}

bool Core::Enter(std::uint32_t returnPc, std::uint32_t handler, std::string *error) {
  if ((Reg(UC_ARM_REG_PRIMASK) & 1U) != 0U) return false;
  const std::uint32_t xpsr = Reg(UC_ARM_REG_XPSR);
  if ((xpsr & kXpsrItBits) != 0U) return false;
  const std::uint32_t sp = Reg(UC_ARM_REG_SP);
  // With SP at 0x20001004, realign is 4 and the frame goes to 0x20000FE0, with bit 9 set in the
  // stacked xPSR; Return then adds 32 + 4 and is back at 0x20001004. With SP at 0x20001000 the
  // frame address is the same but bit 9 stays as it was.
  const std::uint32_t realign = sp & 4U;
  const std::uint32_t frame = (sp - kFrameBytes) & ~realign;
  // Checked before anything is written, so a refused entry leaves registers and RAM untouched.
  if (frame - kRamBase > kRamSize - kFrameBytes || sp % 4 != 0) {
    *error = "exception entry: stacking at " + Hex(frame) + ", outside SRAM1";
    return false;
  }
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < kStackedRegisters.size(); ++i)
    words[i] = Reg(kStackedRegisters[i]);
  words[6] = returnPc & ~1U;
  words[7] = xpsr | (realign != 0U ? kXpsrStackAligned : 0U);
  std::memcpy(ram_.data() + (frame - kRamBase), words.data(), kFrameBytes);
  SetReg(UC_ARM_REG_SP, frame);
  SetReg(UC_ARM_REG_LR, kExcReturnThreadMsp);
  SetReg(UC_ARM_REG_PC, handler | 1U);
  return true;
}

bool Core::Return(std::uint32_t excReturn, std::string *error) {
  // Bit 0 is ignored, so the value is also accepted with its Thumb bit cleared, as 0xFFFFFFF8.
  if ((excReturn | 1U) != kExcReturnThreadMsp) {
    *error = "exception return to " + Hex(excReturn) +
             ": only 0xfffffff9 (thread mode, main stack, no FP context) is modelled";
    return false;
  }
  const std::uint32_t frame = Reg(UC_ARM_REG_SP);
  if (frame - kRamBase > kRamSize - kFrameBytes || frame % 4 != 0) {
    *error = "exception return: frame at " + Hex(frame) + ", outside SRAM1";
    return false;
  }
  std::array<std::uint32_t, 8> words{};
  std::memcpy(words.data(), ram_.data() + (frame - kRamBase), kFrameBytes);
  // R4 to R11 are not in the frame; by the Arm calling convention the handler itself preserves
  // them.
  for (std::size_t i = 0; i < kStackedRegisters.size(); ++i)
    SetReg(kStackedRegisters[i], words[i]);
  SetReg(UC_ARM_REG_XPSR, words[7] & ~kXpsrStackAligned);
  SetReg(UC_ARM_REG_SP, frame + kFrameBytes + ((words[7] & kXpsrStackAligned) != 0U ? 4U : 0U));
  SetReg(UC_ARM_REG_PC, words[6] | 1U);
  return true;
}

} // namespace ib
