// The wire check on the host: writes the report to stdout; exit status 1 if ours and the C
// library disagreed in any case.
#include <cstdio>
#include <string_view>

#include "wire_check.h"

namespace {

void Stdout_Write(std::string_view text) {
  std::fwrite(text.data(), 1U, text.size(), stdout);
}

} // namespace

int main() {
  const std::uint32_t mismatches = WireCheck_Run(Stdout_Write);
  return mismatches == 0U ? 0 : 1;
}
