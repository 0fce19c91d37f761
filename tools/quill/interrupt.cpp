// Signal handlers that only set a flag.
#include "interrupt.h"

#include <signal.h>

namespace quilltool {

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> terminated{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int number) {
  interrupted.store(true);
  if (number == SIGTERM) terminated.store(true);
}

} // namespace

void Interrupt_Install() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::atomic<bool> &Interrupt_Flag() {
  return interrupted;
}

void Interrupt_Clear() {
  interrupted.store(false);
}

bool Interrupt_Terminated() {
  return terminated.load();
}

} // namespace quilltool
