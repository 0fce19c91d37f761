// The client's error types.
#include "errors.h"

#include <cstdio>

namespace fqclient {

namespace {

constexpr std::size_t kShownChars = 200;

} // namespace

std::string Printable(std::string_view text) {
  std::string shown;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  return shown;
}

std::string PrintableLine(const std::string &line) {
  if (line.size() <= kShownChars) return Printable(line);
  return Printable(std::string_view(line).substr(0, kShownChars)) + "...";
}

ProtocolError::ProtocolError(const std::string &problem, std::string line)
    : Error("protocol error: " + problem + ": " + PrintableLine(line)), line_(std::move(line)) {}

TimeoutError::TimeoutError(Kind kind, std::int64_t boundMs, const std::string &what)
    : Error(what), kind_(kind), boundMs_(boundMs) {}

} // namespace fqclient
