// The heap bound: _sbrk grows the heap from _end up to the stack reserve below _estack.
#include <cerrno>
#include <cstddef>
#include <cstdint>

// Link-map symbols: only their addresses matter.
extern "C" std::uint8_t _end;    // first byte after the zero-initialised data
extern "C" std::uint8_t _estack; // top of SRAM1, the initial stack pointer
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker script's name
extern "C" std::uint8_t _Min_Stack_Size; // address = bytes kept for the stack

extern "C" void *_sbrk(std::ptrdiff_t incr);

namespace {

// First free heap address; null until the first call.
std::uint8_t *__sbrk_heap_end = nullptr; // NOLINT(bugprone-reserved-identifier): runtime's name

std::uintptr_t Address(const std::uint8_t &symbol) {
  return reinterpret_cast<std::uintptr_t>(&symbol);
}

} // namespace

// Grows (or shrinks) the heap by incr bytes and returns the old end. Refuses with ENOMEM and
// (void *)-1, leaving the end as it was, when the new end would lie above the stack reserve
// (a request ending exactly at it succeeds) or below _end, into the static data.
void *_sbrk(std::ptrdiff_t incr) {
  const std::uintptr_t heapStart = Address(_end);
  const std::uintptr_t limit = Address(_estack) - Address(_Min_Stack_Size);
  if (__sbrk_heap_end == nullptr) __sbrk_heap_end = &_end;
  const std::uintptr_t heapEnd = reinterpret_cast<std::uintptr_t>(__sbrk_heap_end);
  const std::uintptr_t room = heapEnd <= limit ? limit - heapEnd : 0U;
  const std::uintptr_t used = heapEnd - heapStart;
  const bool fits = incr >= 0 ? static_cast<std::uintptr_t>(incr) <= room
                              : static_cast<std::uintptr_t>(-(incr + 1)) + 1U <= used;
  if (!fits) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(-1));
  }
  std::uint8_t *const previousEnd = __sbrk_heap_end;
  __sbrk_heap_end = reinterpret_cast<std::uint8_t *>(heapEnd + static_cast<std::uintptr_t>(incr));
  return previousEnd;
}
