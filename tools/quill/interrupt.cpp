// Signal handlers that only set a flag.
#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quilltool {

namespace {

// The handler only sets lock-free flags for the program to poll and writes a byte to a pipe that
// an event loop can wait on.
std::atomic<bool> interrupted{false};
std::atomic<bool> terminated{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

int wakePipe[2] = {-1, -1};

void OnSignal(int number) {
  interrupted.store(true);
  if (number == SIGTERM) terminated.store(true);
  const char byte = 1;
  if (wakePipe[1] >= 0 && write(wakePipe[1], &byte, 1) < 0) {
    // Full: the descriptor is readable already.
  }
}

} // namespace

void Interrupt_Install() {
  // Made once, however often this is called; non-blocking, so a full pipe cannot hang the handler.
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a pipe whose reader has gone then fails with an error instead of ending quill.
  signal(SIGPIPE, SIG_IGN);
}

std::atomic<bool> &Interrupt_Flag() {
  return interrupted;
}

void Interrupt_Clear() {
  // Leaves the SIGTERM flag set.
  interrupted.store(false);
}

bool Interrupt_Terminated() {
  return terminated.load();
}

int Interrupt_Fd() {
  return wakePipe[0];
}

} // namespace quilltool
