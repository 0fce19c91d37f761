// quill console: an interactive session with the controller.
#pragma once

#include <string>

#include "device.h"

namespace quilltool {

// Runs until Ctrl-D or "quit" (stopping a running motion first); returns the exit status.
// Without a terminal, lines run in order: each waits for the motion (or goto) before it to
// end; the session ends after the last, non-zero if a line was refused or a motion ended
// other than on its budgets.
int Console_Run(Connection &connection);
// The lines of a file as the console runs piped lines, stopping at the first refusal or
// unexpected end unless keepGoing.
int Console_RunBatch(Connection &connection, const std::string &path, bool keepGoing);

} // namespace quilltool
