// The client's error types.
#include "errors.h"

#include <cstdio>

namespace fqclient {

namespace {

constexpr std::size_t kShownChars = 200;

} // namespace

std::string PrintableLine(const std::string &line) {
  std::string shown;
  for (std::size_t i = 0; i < line.size() && i < kShownChars; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  if (line.size() > kShownChars) shown += "...";
  return shown;
}

ProtocolError::ProtocolError(const std::string &problem, std::string line)
    : Error("protocol error: " + problem + ": " + PrintableLine(line)), line_(std::move(line)) {}

TimeoutError::TimeoutError(Kind kind, std::int64_t boundMs, const std::string &what)
    : Error(what), kind_(kind), boundMs_(boundMs) {}

} // namespace fqclient
