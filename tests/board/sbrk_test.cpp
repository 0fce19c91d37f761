// The heap bound of the board's _sbrk, run on the host against stand-in link-map symbols.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>

#include "case_name.h"

extern "C" void *_sbrk(std::ptrdiff_t incr);

// Stand-ins for the linker script's _end, _estack and _Min_Stack_Size (the build maps those
// names to these): a block of "SRAM" whose first 256 bytes play the static data, the heap
// start after them, the stack top at its end and a 1 KiB stack reserve.
extern "C" {
alignas(16) unsigned char fqTestRam[8192];
}
asm(R"(
  .globl fqTestEnd
  .set fqTestEnd, fqTestRam + 256
  .globl fqTestEstack
  .set fqTestEstack, fqTestRam + 8192
  .globl fqTestMinStackSize
  .set fqTestMinStackSize, 0x400
)");

namespace {

using testsupport::PrintTo;

constexpr std::ptrdiff_t kHeapStart = 256;
constexpr std::ptrdiff_t kLimit = 8192 - 0x400; // _estack - _Min_Stack_Size

void *At(std::ptrdiff_t offset) {
  return fqTestRam + offset;
}
void *Refused() {
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>(-1));
}

// Must be the first call of _sbrk in the process (ctest runs each test case on its own).
TEST(Sbrk, FirstCallWithZeroReturnsEnd) {
  EXPECT_EQ(_sbrk(0), At(kHeapStart));
}

TEST(Sbrk, GrowsExactlyToTheStackReserveAndBack) {
  ASSERT_EQ(_sbrk(0), At(kHeapStart));
  EXPECT_EQ(_sbrk(80), At(kHeapStart));
  EXPECT_EQ(_sbrk(kLimit - kHeapStart - 80), At(kHeapStart + 80));
  EXPECT_EQ(_sbrk(0), At(kLimit));
  EXPECT_EQ(_sbrk(-(kLimit - kHeapStart)), At(kLimit));
  EXPECT_EQ(_sbrk(0), At(kHeapStart));
}

struct Refusal {
  const char *name;
  std::ptrdiff_t heapUsed; // heap size before the request
  std::ptrdiff_t incr;
};

// Names the case in test listings instead of dumping its bytes.
class SbrkRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override { ASSERT_EQ(_sbrk(GetParam().heapUsed), At(kHeapStart)); }
  void TearDown() override { _sbrk(-GetParam().heapUsed); }
};

// A refused request sets ENOMEM, returns all-ones and leaves the heap end where it was.
TEST_P(SbrkRefusal, LeavesTheEndUnchanged) {
  const Refusal &c = GetParam();
  errno = 0;
  EXPECT_EQ(_sbrk(c.incr), Refused());
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(_sbrk(0), At(kHeapStart + c.heapUsed));
}

constexpr std::ptrdiff_t kMax = std::numeric_limits<std::ptrdiff_t>::max();
constexpr std::ptrdiff_t kMin = std::numeric_limits<std::ptrdiff_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Sbrk, SbrkRefusal,
    ::testing::Values(Refusal{"OneBytePastTheReserve", 0, kLimit - kHeapStart + 1},
                      Refusal{"OneBytePastFromAFullHeap", kLimit - kHeapStart, 1},
                      Refusal{"LargestCount", 100, kMax},
                      // Shrinking below _end would hand out the static data.
                      Refusal{"OneByteBelowEnd", 0, -1},
                      Refusal{"BelowEndFromAUsedHeap", 100, -101},
                      Refusal{"SmallestCount", 100, kMin}),
    testsupport::CaseName<Refusal>);

} // namespace
