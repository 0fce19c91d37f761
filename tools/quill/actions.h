// quill's commands, each on an open connection; each returns quill's exit status.
#pragma once

#include <functional>
#include <string>

#include "client.h"
#include "device.h"
#include "exit_status.h"
#include "records.h"

namespace quilltool {

struct OutputStyle {
  bool json = false; // frames and results as JSON lines, for scripts
  bool tty = false;  // stdout is a terminal: lines kept in place
};

// A line on stdout, flushed; and the terminal line rewritten in place, cut to its width.
void Print(const std::string &line);
void PrintInPlace(std::string line);
// Ends a line left in place (a progress bar), so that what comes next starts a line of its
// own: an error on stderr does not run on from the bar.
void EndInPlace();
// The columns a line may take on the terminal stdout is, or 0 if it is none.
std::size_t LineWidth();
// A motion's end or refusal in words, and the exit status it earns.
std::string ResultText(const fqclient::MotionResult &result);
int MotionExit(const fqclient::MotionResult &result);
// Starts, stale retries and progress of the client's motions shown as they come.
void ShowMotion(fqclient::Client &client, const OutputStyle &style,
                const std::optional<fqclient::Units> &units);

// The serial ports, one a line (--json: one object a line); needs no connection.
int Action_List(const OutputStyle &style);
int Action_Hello(Connection &connection, const OutputStyle &style);
int Action_Status(Connection &connection, const OutputStyle &style);
// Every frame shown (and recorded) until Ctrl-C.
int Action_Watch(Connection &connection, const OutputStyle &style, Recorder &recorder);
// One RUN or LOAD to its end, its frames recorded.
int Action_Move(Connection &connection, const OutputStyle &style,
                const fqclient::MotionRequest &request, Recorder &recorder);
// stop, release, zero, limit: one line, its answer.
int Action_Command(Connection &connection, const OutputStyle &style, const std::string &name,
                   const std::function<fqclient::CommandResult(fqclient::Client &)> &send);

} // namespace quilltool
