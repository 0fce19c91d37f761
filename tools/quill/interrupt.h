// Ctrl-C and SIGTERM as a flag: quill stops a running motion and unwinds instead of dying.
#pragma once

#include <atomic>

namespace quilltool {

// Installs the handlers (without SA_RESTART, so a wait returns early to look at the flag).
void Interrupt_Install();
// Set by SIGINT or SIGTERM; the client's cancel flag.
std::atomic<bool> &Interrupt_Flag();
// Clears the flag (the console uses a Ctrl-C to stop a motion, then carries on).
void Interrupt_Clear();
// True once SIGTERM came: time to end, not just to stop a motion.
bool Interrupt_Terminated();
// A descriptor that turns readable at the first Ctrl-C or SIGTERM and stays so, for an event
// loop (quill serve) to wait on beside its own.
int Interrupt_Fd();

} // namespace quilltool
