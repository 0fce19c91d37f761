// quill's exit statuses. The table in exit_status.cpp holds, for each, its line in
// `quill --help` and the errors that end quill with it.
#pragma once

#include <exception>
#include <string>

namespace quilltool {

enum ExitStatus : int {
  kExitOk = 0,
  kExitNotDone = 1,
  kExitUsage = 2,
  kExitConnection = 3,
  kExitTimeout = 4,
  kExitProtocol = 5,
  kExitFile = 6,
  kExitInterrupted = 130,
};

// The "Exit status:" table of `quill --help`, one line per status.
std::string ExitStatus_Help();

// The status an error ends quill with: the row whose errors it is one of, else kExitNotDone.
ExitStatus ExitStatus_Of(const std::exception &error);

} // namespace quilltool
