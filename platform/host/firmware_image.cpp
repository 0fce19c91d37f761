// The firmware's data as it was at load time, copied back by every reset of the virtual board.
//
// The resettable image (fq_firmware_image) moves the firmware's writable data into the
// sections fq_fw_data and fq_fw_bss; the linker brackets each with __start_ and __stop_
// symbols. This file copies both once at load time, before any boot, and registers the copy
// back with the virtual board. Under AddressSanitizer the sections hold the redzones between
// the variables too, so the copies go byte by byte through an uninstrumented loop: the
// redzone bytes are copied like the rest, and their poisoning, kept in shadow memory, stays.
#include <cstddef>
#include <vector>

#include "virtual_board.h"

// The linker makes these names for the two sections; they cannot be chosen.
extern "C" {
extern unsigned char __start_fq_fw_data[]; // NOLINT(bugprone-reserved-identifier): linker's name
extern unsigned char __stop_fq_fw_data[];  // NOLINT(bugprone-reserved-identifier): linker's name
extern unsigned char __start_fq_fw_bss[];  // NOLINT(bugprone-reserved-identifier): linker's name
extern unsigned char __stop_fq_fw_bss[];   // NOLINT(bugprone-reserved-identifier): linker's name
}

namespace {

struct Section {
  unsigned char *start;
  std::vector<unsigned char> atLoad; // as many bytes as the section holds
};

__attribute__((no_sanitize("address"))) void CopyBytes(volatile unsigned char *to,
                                                       const volatile unsigned char *from,
                                                       std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    to[i] = from[i];
}

Section Take(unsigned char *start, const unsigned char *stop) {
  Section section{start, std::vector<unsigned char>(static_cast<std::size_t>(stop - start))};
  CopyBytes(section.atLoad.data(), start, section.atLoad.size());
  return section;
}

Section &DataSection() {
  static Section section = Take(__start_fq_fw_data, __stop_fq_fw_data);
  return section;
}

Section &BssSection() {
  static Section section = Take(__start_fq_fw_bss, __stop_fq_fw_bss);
  return section;
}

void Restore() {
  for (Section *section : {&DataSection(), &BssSection()}) {
    CopyBytes(section->start, section->atLoad.data(), section->atLoad.size());
  }
}

// Runs before main, while the firmware's data still holds its start values (they are all
// set at compile time, and no firmware code has run).
// A failed allocation here ends the test program before it starts, which is all it could do.
// NOLINTNEXTLINE(cert-err58-cpp): see above
[[maybe_unused]] const bool registered = [] {
  DataSection();
  BssSection();
  vb::SetFirmwareRestore(Restore);
  return true;
}();

} // namespace
