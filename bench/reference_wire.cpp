// The wire format done with the C library, for the bench's reference builds only.
//
// Same interface and the same answers as app/wire.cpp, but the lines are split with strtok,
// numbers converted with strtol and frames written with snprintf, each line once it is whole. The
// bench builds the controller once with this file in place of app/wire.cpp and reports every figure
// of ours as a ratio to it. Parse_Number and the mode names match ours as ours stands today; they
// stay here as the library's way, whatever ours becomes.
#include <cerrno>  // errno, the range error of strtol
#include <cstdio>  // snprintf
#include <cstdlib> // strtol
#include <cstring> // strtok

#include "motor_mode.h" // MotorMode
#include "wire.h"       // Parse_Number, Line_Split, the frame formats

namespace {

// Beyond this magnitude strtol reports a range error where long has 32 bits; the explicit
// bound makes a 64-bit long refuse the same tokens.
constexpr long kNumberMagnitudeMax = 2147483647L;

constexpr char kDelimiters[] = " \t";

// Returns the formatted length, or 0 when snprintf had to cut the frame.
std::size_t Frame_Length(int length, std::size_t size) {
  if (length < 0 || static_cast<std::size_t>(length) >= size) return 0U;
  return static_cast<std::size_t>(length);
}

// The status frame's name of a motor mode; any other value reads as "RELEASED".
const char *ModeName(std::uint8_t mode) {
  if (mode == MODE_JOG) return "JOG";
  if (mode == MODE_LOAD) return "LOAD";
  if (mode == MODE_HOLD) return "HOLD";
  return "RELEASED";
}

} // namespace

bool Parse_Number(const char *token, std::int32_t *result) {
  if (token[0] == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(token, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  if (value > kNumberMagnitudeMax || value < -kNumberMagnitudeMax) return false;
  *result = static_cast<std::int32_t>(value);
  return true;
}

// strtok also terminates the token after the last one stored; nobody reads it.
std::size_t Line_Split(char *line, char **tokens, std::size_t capacity) {
  std::size_t count = 0U;
  for (char *token = std::strtok(line, kDelimiters); token != nullptr;
       token = std::strtok(nullptr, kDelimiters)) {
    if (count == capacity) return count + 1U;
    tokens[count] = token;
    ++count;
  }
  return count;
}

std::size_t Frame_FormatStatus(char *buffer, std::size_t size, const StatusValues &values) {
  const int length = std::snprintf(
      buffer, size,
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"%s\",\"position\":%ld,\"origin\":%ld,"
      "\"limit\":%ld,\"rate\":%lu,\"current\":%lu,\"remaining\":%lu,\"motion\":%lu,"
      "\"last\":%lu,\"reason\":\"%.*s\"}\n",
      ModeName(values.mode), static_cast<long>(values.position), static_cast<long>(values.origin),
      static_cast<long>(values.limit), static_cast<unsigned long>(values.rateHz),
      static_cast<unsigned long>(values.currentHz), static_cast<unsigned long>(values.remaining),
      static_cast<unsigned long>(values.motionId), static_cast<unsigned long>(values.lastId),
      static_cast<int>(values.reason.size()), values.reason.data());
  return Frame_Length(length, size);
}

std::size_t Frame_FormatHello(char *buffer, std::size_t size) {
  const int length = std::snprintf(
      buffer, size, "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n");
  return Frame_Length(length, size);
}
