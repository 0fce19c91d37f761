// quill console: an interactive session with the controller.
#pragma once

#include "device.h"

namespace quilltool {

// Runs until Ctrl-D or "quit" (stopping a running motion first); returns the exit status.
int Console_Run(Connection &connection);

} // namespace quilltool
