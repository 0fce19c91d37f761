// The controller's number rule on the host side.
#include "numbers.h"

namespace fqclient {

std::optional<std::int32_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kNumberMax) return std::nullopt; // any further digit only adds to it
  }
  const auto value = static_cast<std::int32_t>(magnitude);
  return negative ? -value : value;
}

} // namespace fqclient
