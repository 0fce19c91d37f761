// Wire format of the host link: reading command lines and formatting the outgoing frames.
//
// These helpers are pure: they touch no controller state and no hardware, so the same code
// serves the firmware and can be checked on its own. Parse_Number, also pure, is declared in
// main.h with the rest of the host link. The firmware reads its lines with Line_Start,
// Line_Take and Line_End; Line_Split and Parse_Number are the same rules over a whole line
// or token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Splits line in place into tokens separated by runs of spaces and tabs, exactly as repeated
// strtok(line, " \t") calls would, without the library state strtok keeps on the heap.
// Stores at most capacity token pointers. Returns the number of tokens stored, or
// capacity + 1 when at least one more token follows (that token is neither stored nor
// terminated).
std::size_t Line_Split(char *line, char **tokens, std::size_t capacity);

// Where a number token being read has got to.
enum class NumberStage : std::uint8_t {
  kLeading, // nothing yet but white space
  kSigned,  // a sign, no digit yet
  kDigits,  // digits
  kRefused, // not a number, whatever follows
};

// A number token read one character at a time, by the rule of Parse_Number; NumberReader{}
// has read nothing. Part of CommandLine's reading state.
struct NumberReader {
  std::uint32_t magnitude;
  NumberStage stage;
  bool negative;
};

// The most tokens a command line keeps: its word and up to six numbers.
constexpr std::size_t kLineTokensMax = 7U;

// A command line read as it arrives, one character at a time, so that it is ready to act on
// when its line feed comes: split into tokens as Line_Split splits the whole line, and every
// token after the first read as Parse_Number reads the whole token.
struct CommandLine {
  std::array<char *, kLineTokensMax> tokens; // the first ones, NUL-terminated in the line
  std::size_t tokenCount; // tokens in the line; kLineTokensMax + 1 means there are more
  std::array<std::int32_t, kLineTokensMax - 1U> values; // tokens 2 on, unless badNumber
  // A token after the first is not a number.
  bool badNumber;
  // Reading state: whether the last character taken is part of a token, and the number
  // token being read.
  bool inToken;
  NumberReader number;
};

// Empties line for the next one; CommandLine{} is empty too.
void Line_Start(CommandLine &line);
// Takes the line's next character (not NUL) at its place in the line's text, which it may
// change: a delimiter that ends a token becomes NUL.
void Line_Take(CommandLine &line, char *at);
// Ends the line. text is the whole line, NUL-terminated, each of its characters taken.
void Line_End(CommandLine &line, char *text);

// The values one status frame reports, sampled at one instant.
struct StatusValues {
  std::uint8_t mode; // a MotorMode value; unknown values are named "RELEASED"
  std::int32_t position;
  std::int32_t origin;
  std::int32_t limit;
  std::uint32_t rateHz;
  std::uint32_t currentHz;
  std::uint32_t remaining;
  std::uint32_t motionId;
  std::uint32_t lastId;
  std::string_view reason;
};

// Writes the status frame, line feed included, NUL-terminated, into buffer. Returns the
// frame's length without the NUL, or 0 if the whole frame would not fit.
std::size_t Frame_FormatStatus(char *buffer, std::size_t size, const StatusValues &values);

// Writes the hello frame, line feed included, NUL-terminated, into buffer. Returns its length
// (55), or 0 if it would not fit.
std::size_t Frame_FormatHello(char *buffer, std::size_t size);

// The status frame's name of a motor mode.
const char *Frame_ModeName(std::uint8_t mode);
