// The two things the client needs from the outside: a byte link and a clock.
//
// The protocol logic never reads the time or the port any other way, so it runs the same on a
// serial port with the wall clock and on a simulated controller with virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fqclient {

// Milliseconds on some monotonic clock; only differences mean anything.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;
};

// Monotonic wall-clock time.
class SteadyClock : public Clock {
 public:
  std::int64_t NowMs() override;
};

// A byte link to the controller. Both calls throw TransportError when the link has failed or
// the other end has gone.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends all of bytes.
  virtual void Write(std::string_view bytes) = 0;
  // Appends what has arrived to into, waiting until at least one byte is there or the clock
  // passes deadlineMs. Returns false if nothing arrived. May return early with nothing (a
  // signal), so callers loop on their own deadline.
  virtual bool Read(std::string &into, std::int64_t deadlineMs) = 0;
  // A file descriptor that polls readable when Read has something, or -1 if there is none.
  virtual int PollFd() const { return -1; }
};

} // namespace fqclient
