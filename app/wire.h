// Wire format of the host link: reading command lines and formatting the outgoing frames.
//
// These helpers are pure: they touch no controller state and no hardware, so the same code
// serves the firmware and can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads token as one decimal number: optional leading white space, an optional sign, then
// digits to the end of the token, magnitude at most 2147483647. Stores it in *result and
// returns true, or returns false and leaves *result as it was.
bool Parse_Number(const char *token, std::int32_t *result);

// Splits line in place into tokens separated by runs of spaces and tabs, exactly as repeated
// strtok(line, " \t") calls would, without the library state strtok keeps on the heap.
// Stores at most capacity token pointers. Returns the number of tokens stored, or
// capacity + 1 when at least one more token follows (that token is neither stored nor
// terminated).
std::size_t Line_Split(char *line, char **tokens, std::size_t capacity);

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
