// quill's exit statuses: one table of what each means and which errors end quill with it.
#include "exit_status.h"

#include <cstdint>
#include <vector>

#include "client.h" // kHelloBoundMs, kStatusBoundMs
#include "config.h" // ConfigError
#include "device.h" // NoPortChosen
#include "errors.h"

namespace quilltool {

namespace {

// Keeps each exit status, its help text and the errors that lead to it in one row, so the help and
// the mapping draw on the same table. ExitStatus_Help prints the rows in order, while
// ExitStatus_Of puts an error to each row's predicate in turn. The predicates are instances of
// this template, which matches by dynamic_cast, so a class derived from a listed one counts too.
template <typename... Errors>
bool IsOneOf(const std::exception &error) {
  return ((dynamic_cast<const Errors *>(&error) != nullptr) || ...);
}

struct ExitRow {
  ExitStatus status;
  std::string meaning;                           // its line in `quill --help`
  bool (*endsWith)(const std::exception &error); // the errors that give it; nullptr: none
};

// Whole seconds are shown as seconds: 2000 gives "2 s", but 1500 gives "1500 ms".
std::string Milliseconds(std::int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

const std::vector<ExitRow> &ExitRows() {
  // Built on the first call, since the timeout row's text is put together at run time, then shared
  // by later calls.
  static const std::vector<ExitRow> rows{
      {kExitOk, "done; a motion ended on its step or time budget (PULSE_LIMIT, TIME_LIMIT)",
       nullptr},
      {kExitNotDone, "refused, or a motion ended for any other reason (the word is printed)",
       nullptr},
      {kExitUsage, "usage: bad arguments or values out of range (nothing was sent)",
       &IsOneOf<NoPortChosen, ConfigError, fqclient::ArgumentError>},
      {kExitConnection, "connection: the port cannot be opened or went away; fq-sim/fq-emu failed",
       &IsOneOf<fqclient::TransportError>},
      {kExitTimeout,
       "timeout: no hello frame (" + Milliseconds(fqclient::kHelloBoundMs) +
           "), status frame or answer (" + Milliseconds(fqclient::kStatusBoundMs) + ") in time",
       &IsOneOf<fqclient::TimeoutError>},
      {kExitProtocol, "protocol: the controller sent a line that is not one of its frames",
       &IsOneOf<fqclient::ProtocolError>},
      {kExitFile, "file: the --log or --plot file cannot be written",
       &IsOneOf<fqclient::FileError>},
      {kExitInterrupted, "interrupted by Ctrl-C or SIGTERM (a running motion was stopped first)",
       nullptr},
  };
  return rows;
}

} // namespace

std::string ExitStatus_Help() {
  std::string text = "Exit status:\n";
  for (const ExitRow &row : ExitRows()) {
    std::string number = "  " + std::to_string(static_cast<int>(row.status));
    // Pads "  0" and "  130" alike to seven characters, so the meanings start in one column.
    number.resize(7, ' ');
    text.append(number).append(row.meaning).append("\n");
  }
  return text;
}

ExitStatus ExitStatus_Of(const std::exception &error) {
  for (const ExitRow &row : ExitRows()) {
    // The first match wins: an error that fits two rows gets the earlier one's status, so the
    // order of the rows matters.
    if (row.endsWith != nullptr && row.endsWith(error)) return row.status;
  }
  return kExitNotDone;
}

} // namespace quilltool
