// Address decoding of the modelled register blocks.
#include <cstdio>

#include "devices.h"

namespace ib {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

namespace {

// "read of 0x40021010 (RCC + 0x00000010)"
std::string Where(const char *verb, std::uint32_t address, const Region *r) {
  std::string text = std::string(verb) + " of " + Hex(address);
  if (r != nullptr) text += std::string(" (") + r->name + " + " + Hex(address - r->base) + ")";
  return text;
}

} // namespace

// Returns null once it has raised a fault, so callers must not raise a second one for the same
// access.
const Region *Bus::Decode(std::uint32_t address, unsigned size, const char *verb) {
  for (const Region &r : regions_) {
    // The unsigned difference wraps for an address below the base, so this one test covers both
    // ends of the region.
    if (address - r.base >= r.size) continue;
    if (size != 4 || address % 4 != 0) {
      faults_.Raise(Where(verb, address, &r) + ": a " + std::to_string(size) +
                    "-byte access; only aligned 32-bit register accesses are modelled");
      return nullptr;
    }
    // The enable register is looked at on each access, so a clock switched on by the image takes
    // effect with the next one.
    if (r.enableRegister != nullptr && (*r.enableRegister & r.enableBit) == 0) {
      faults_.Raise(Where(verb, address, &r) + ": its clock is off, so the chip ignores it");
      return nullptr;
    }
    return &r;
  }
  faults_.Raise(Where(verb, address, nullptr) + ": nothing modelled there");
  return nullptr;
}

std::uint32_t Bus::Read(std::uint32_t address, unsigned size) {
  const Region *r = Decode(address, size, "read");
  std::uint32_t value = 0;
  // A device returns false for an offset it has no register at; the fault names it, and the image
  // reads 0.
  if (r != nullptr && !r->device->Read(address - r->base, &value)) {
    faults_.Raise(Where("read", address, r) + ": no register modelled there");
    value = 0;
  }
  return value;
}

void Bus::Write(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Region *r = Decode(address, size, "write");
  // Decode's null is already reported, so only a device's refusal is raised here.
  if (r != nullptr && !r->device->Write(address - r->base, value))
    faults_.Raise(Where("write", address, r) + " with " + Hex(value) +
                  ": no register modelled there");
}

} // namespace ib
