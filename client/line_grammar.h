// How the controller reads a command line, for lines a person types: its receiver (which
// bytes it takes, how long a line may be) and its interpreter (the split into words, the
// number rule, the command table with its token counts and ranges, the stale rule), and
// what it will answer in a given state. One piece for every front end: the console's
// prediction of a refusal, the client's tracking of a typed start, the ids a line uses.
//
// The receiver refuses a line at its first bad byte: a tab, a NUL or any other byte outside
// printable ASCII (0x20..0x7E), or a 96th character. Carriage returns are dropped wherever
// they are. A refused line is answered "BAD_COMMAND", which ends a running motion, like
// every line the interpreter refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "frames.h"

namespace fqclient {

inline constexpr std::size_t kMaxLineChars = 95; // characters, without the line end
inline constexpr std::size_t kMostWords = 7;     // an eighth refuses the line

enum class Command { Hello, Status, Keep, Stop, Run, Load, Release, Zero, Limit };

// A row of the controller's command table.
struct CommandRule {
  Command command;
  std::string_view word;
  std::size_t numbers;       // after the word, the id first
  bool staleTestFirst;       // RELEASE, ZERO, LIMIT: a stale id refuses it before anything else
  bool startsMotion;         // RUN, LOAD: the ranges first, then the stale, busy and travel tests
  std::string_view doneWord; // the reason word of the frame when it is done
};

std::span<const CommandRule> CommandRules();
// The command words, in the table's order (for completion).
std::vector<std::string_view> ControllerWords();

// A line as the receiver and the interpreter read it, before any state is looked at.
struct ParsedLine {
  enum class Kind {
    Empty,   // no word at all: nothing happens, no frame
    Refused, // "BAD_COMMAND" whatever the state
    Command, // a word of the table with its numbers
  };
  Kind kind = Kind::Empty;
  const CommandRule *rule = nullptr;
  std::vector<std::int32_t> numbers; // after the word, the id first
  std::string cause;                 // Refused: why, in words
};

// bytes: the line as it goes out, without its line feed.
ParsedLine ParseLine(std::string_view bytes);

// What the controller will do with a line, judged from the newest status frame. A start's
// refusal by a held button or a pulse still high cannot be seen in a frame, so a start the
// frame allows is judged "STARTED".
struct LineVerdict {
  std::string word;        // the reason word the answering frame shows; empty: unchanged
  bool refusal = false;    // BAD_COMMAND, STALE_ID, BUSY_OR_BUTTON, TRAVEL_LIMIT
  bool frame = false;      // a status frame is owed at once (HELLO: a hello frame first)
  bool endsMotion = false; // a running motion ends
  std::string cause;       // why a refusal comes, in words
};
LineVerdict JudgeLine(std::string_view bytes, const Status &state);

// A typed start the controller would accept as a request: its id and motion, else nothing.
struct TypedMotion {
  std::uint32_t id;
  MotionRequest request;
};
std::optional<TypedMotion> ReadMotionLine(std::string_view line);

// The id a line uses up or raises "last" with (RUN, LOAD, RELEASE, ZERO, LIMIT, STOP read as
// the controller reads them), if any.
std::optional<std::uint32_t> ReadLineId(std::string_view line);

} // namespace fqclient
