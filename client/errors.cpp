// The client's error types.
#include "errors.h"

#include "text.h"

namespace fqclient {

namespace {

constexpr std::size_t kShownChars = 200; // of a received line in a protocol error

} // namespace

ProtocolError::ProtocolError(const std::string &problem, std::string line)
    : Error("protocol error: " + problem + ": " + Printable(line, kShownChars)),
      line_(std::move(line)) {}

TimeoutError::TimeoutError(Kind kind, std::int64_t boundMs, const std::string &what)
    : Error(what), kind_(kind), boundMs_(boundMs) {}

} // namespace fqclient
