// Wire format of the host link: number parsing, line splitting and frame formatting.
#include "wire.h"

#include <cerrno>  // errno, the range error of strtol
#include <cstdio>  // snprintf
#include <cstdlib> // strtol
#include <cstring> // memcpy
#include <string_view>

#include "main.h" // MotorMode, Parse_Number

namespace {

// The largest magnitude a number may have on the wire. -2147483648 is refused too, so every
// accepted value can be negated and the rule is the same whether long has 32 or 64 bits.
constexpr long kNumberMagnitudeMax = 2147483647L;

constexpr std::string_view kHelloFrame =
    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
static_assert(kHelloFrame.size() == 55U);

bool IsDelimiter(char c) {
  return c == ' ' || c == '\t';
}

} // namespace

// strtol does the conversion; the explicit bounds make a 64-bit long refuse what a 32-bit
// long refuses through its range error.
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

// Own splitter rather than strtok: newlib gives strtok its saved position in a heap block.
std::size_t Line_Split(char *line, char **tokens, std::size_t capacity) {
  std::size_t count = 0U;
  char *cursor = line;
  for (;;) {
    while (IsDelimiter(*cursor))
      ++cursor;
    if (*cursor == '\0') return count;
    if (count == capacity) return count + 1U;
    tokens[count] = cursor;
    ++count;
    while (*cursor != '\0' && !IsDelimiter(*cursor))
      ++cursor;
    if (*cursor != '\0') {
      *cursor = '\0';
      ++cursor;
    }
  }
}

// Any value that is not a known mode, however it came about, reads as the safe "RELEASED".
const char *Frame_ModeName(std::uint8_t mode) {
  if (mode == MODE_JOG) return "JOG";
  if (mode == MODE_LOAD) return "LOAD";
  if (mode == MODE_HOLD) return "HOLD";
  return "RELEASED";
}

// Arguments are widened to long and unsigned long so %ld and %lu print the same digits on
// the 32-bit board and the 64-bit host.
std::size_t Frame_FormatStatus(char *buffer, std::size_t size, const StatusValues &values) {
  const int written = std::snprintf(
      buffer, size,
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"%s\",\"position\":%ld,\"origin\":%ld,"
      "\"limit\":%ld,\"rate\":%lu,\"current\":%lu,\"remaining\":%lu,\"motion\":%lu,"
      "\"last\":%lu,\"reason\":\"%s\"}\n",
      Frame_ModeName(values.mode), static_cast<long>(values.position),
      static_cast<long>(values.origin), static_cast<long>(values.limit),
      static_cast<unsigned long>(values.rateHz), static_cast<unsigned long>(values.currentHz),
      static_cast<unsigned long>(values.remaining), static_cast<unsigned long>(values.motionId),
      static_cast<unsigned long>(values.lastId), values.reason);
  if (written < 0 || static_cast<std::size_t>(written) >= size) return 0U;
  return static_cast<std::size_t>(written);
}

// The hello frame has no variable part; it is copied rather than formatted.
std::size_t Frame_FormatHello(char *buffer, std::size_t size) {
  if (kHelloFrame.size() >= size) return 0U;
  std::memcpy(buffer, kHelloFrame.data(), kHelloFrame.size());
  buffer[kHelloFrame.size()] = '\0';
  return kHelloFrame.size();
}
