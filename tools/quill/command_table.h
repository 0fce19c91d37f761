// quill's commands, one table. Each row drives everything the command has: the one-shot
// command line (a CLI11 subcommand with its arguments, options and --help), the console's
// shortcut and batch-file line, `help`, usage errors and Tab completion. A new command is
// one row and its handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions.h"
#include "device.h"
#include "errors.h"
#include "records.h"
#include "serve.h"
#include "units.h"

namespace CLI {
class App;
}

namespace quilltool {

class Console;

enum class ParamKind {
  Number,   // by the controller's number rule: an optional sign and digits
  Distance, // steps, or a decimal with the controller's unit right after it (12.5mm)
  Rate,     // Hz by the controller's number rule (800, 800Hz), or the unit per second (10mm/s)
  Choice,   // one of the param's words
  File,     // a file that exists
  Text,     // the rest of the line, any words or none (the last param only)
};

struct Param {
  std::string name; // as usage shows it: DIR, POSITION
  ParamKind kind;
  std::string help;                    // its line in the one-shot's --help
  std::vector<std::string> choices{};  // Choice: the words it takes
  std::optional<std::int64_t> least{}; // Number: the smallest it takes (wait: 0)
};

// One command as given: its arguments read by their kinds.
struct CommandRow;

struct Invocation {
  const CommandRow *row = nullptr;   // the command's row
  std::string word;                  // the command's word
  std::vector<std::string> words;    // the arguments as typed
  std::vector<std::int64_t> numbers; // the Number, Distance and Rate arguments, in order (in
                                     // steps and Hz)
  std::int64_t steps = 0;            // the Distance argument, in steps
  std::string text;                  // the Choice, File or Text argument
};

// The one-shot's options, beyond quill's own (a console line takes the defaults and the
// config's).
struct Options {
  RecordOptions records;                // --csv (run, load, goto, move, batch, watch), --plot
  std::string rate;                     // goto, move: --rate as typed (read with the unit)
  std::optional<std::int64_t> budgetMs; // goto, move: --ms
  bool split = false;                   // goto, move: --split
  bool dryRun = false;                  // goto, move: --dry-run
  bool keepGoing = false;               // batch: --keep-going
  bool check = false;                   // batch: --check
  ServeOptions serve;                   // serve: its own options
};

// A one-shot command on its way: what was given, how to show it, and the connection, opened
// by the handler once its values have passed (so that a usage error opens no port).
struct OneShot {
  std::vector<std::string> commandLine; // quill's own argv, for the --log record
  std::vector<std::string> words;       // the arguments as given
  Invocation args;                      // and as read by the row
  Options options;
  OutputStyle style;
  DeviceChoice device;        // with the config applied, for rows that take quill's device
  std::string configPath;     // --config, as given
  std::string controller;     // --controller, as given
  bool budgetGiven = false;   // goto, move: --ms given on the command line
  std::string configUsed;     // the config file read, if any
  std::string controllerUsed; // the controller of it whose settings apply, if any
  // Installs quill's Ctrl-C and SIGTERM handling and opens the line.
  Connection &Connect();
  std::optional<Connection> connection;
};

struct CommandRow {
  std::string word;
  std::vector<Param> params{};
  std::string help{};    // one line: in quill --help and in the console's help
  std::string details{}; // the one-shot's --help before the exit statuses; may be empty
  std::string offers{};  // Tab's words for the first argument, space-separated, beyond choices
  int (*oneShot)(OneShot &run) = nullptr; // none: a console line only
  bool quillDevice = true; // the config picks its controller (false: serve reads its own)
  bool watches = false;    // through quill serve it needs no control: it looks, or stops
  void (*options)(CLI::App &command, Options &options) = nullptr; // the one-shot's options
  bool (Console::*console)(const Invocation &args) = nullptr;     // none: one-shot only
  // A command of the controller that answers with a word: its call, for the one-shot's and
  // the console's handlers of such commands.
  fqclient::CommandResult (*send)(fqclient::Client &client, const Invocation &args) = nullptr;
};

// The one-shot handler of a row with `send`: the line, and its answer in words.
int OneShot_Command(OneShot &run);

const std::vector<CommandRow> &Commands();
// The row of a console line's first word, or nullptr when it is no console command.
const CommandRow *FindConsoleCommand(std::string_view word);
// "limit N", as usage and help show a command.
std::string Synopsis(const CommandRow &row);

// An argument list that does not fit its row. synopsisOnly: the count or a number is wrong,
// and the usage line says it all; otherwise what() says what is wrong with the value.
class UsageError : public fqclient::ArgumentError {
 public:
  UsageError(const std::string &what, bool synopsisOnly)
      : ArgumentError(what), synopsisOnly_(synopsisOnly) {}
  bool synopsisOnly() const { return synopsisOnly_; }

 private:
  bool synopsisOnly_;
};

// The arguments as typed, read by the row's kinds (a distance in the given units). Throws
// UsageError; nothing has been sent then.
Invocation ReadArgs(const CommandRow &row, const std::vector<std::string> &words,
                    const std::optional<fqclient::Units> &units);

// Adds every one-shot command of the table to quill's command line; the chosen one's row,
// arguments and options land in run.
void Commands_AddTo(CLI::App &app, const CommandRow *&chosen, OneShot &run);

} // namespace quilltool
