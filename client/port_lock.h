// One program at a time on a port: serial terminals share a line no better than two people
// typing on one keyboard, and here a shredded line ends a running motion.
#pragma once

#include <sys/types.h>

#include <string>

#include "errors.h"

namespace fqclient {

// Another program holds the port. Nothing was sent; holder() is its pid, 0 if unknown.
class PortBusyError : public TransportError {
 public:
  PortBusyError(const std::string &path, pid_t holder);
  pid_t holder() const { return holder_; }

 private:
  pid_t holder_;
};

// Locks the port open on fd for this process: an exclusive flock on the device, which holds
// for root too and goes with the process however it ends. Throws PortBusyError if another
// process has it. Taken before the line is set up, so a busy port is left as it is.
void LockPort(int fd, const std::string &path);

// TIOCEXCL on or off: while on, other programs (root aside) cannot open the port at all, and
// get "busy". A pseudo-terminal keeps the flag after its last close, so it is turned off
// before the port is closed, or the next program would be refused.
void SetExclusive(int fd, bool exclusive);

// Opens path for reading and writing without making it the controlling terminal; a port
// another program holds exclusively gives PortBusyError, any other failure TransportError.
int OpenDevice(const std::string &path);

// A process other than this one that has path locked or open, 0 if none can be found (a
// process of another user does not show its open files).
pid_t PortHolder(const std::string &path);

} // namespace fqclient
