// Wire format of the host link: number parsing, line splitting and frame formatting.
#include "wire.h"

#include <array>
#include <cerrno>  // errno, the range error of strtol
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

// A frame being built in a caller's buffer. Once a part does not fit, nothing more is
// written and the frame is dropped whole: a cut frame would be worse than none.
struct FrameText {
  char *buffer;
  std::size_t size;
  std::size_t length;
  bool overflow;
};

// Appends a part, keeping room for the terminating NUL.
void Frame_Put(FrameText &text, std::string_view part) {
  if (text.overflow || part.size() >= text.size - text.length) {
    text.overflow = true;
    return;
  }
  std::memcpy(text.buffer + text.length, part.data(), part.size());
  text.length += part.size();
}

// Plain decimal: no leading zeros, no sign, "0" for zero.
void Frame_PutUnsigned(FrameText &text, std::uint32_t value) {
  std::array<char, 10> digits{};
  std::size_t first = digits.size();
  do {
    --first;
    digits[first] = static_cast<char>('0' + value % 10U);
    value /= 10U;
  } while (value != 0U);
  Frame_Put(text, std::string_view{digits.data() + first, digits.size() - first});
}

// The magnitude is taken in unsigned arithmetic, so -2147483648 needs no case of its own.
void Frame_PutSigned(FrameText &text, std::int32_t value) {
  if (value < 0) {
    Frame_Put(text, "-");
    Frame_PutUnsigned(text, 0U - static_cast<std::uint32_t>(value));
    return;
  }
  Frame_PutUnsigned(text, static_cast<std::uint32_t>(value));
}

// Terminates the frame; returns its length, or 0 when it did not fit.
std::size_t Frame_Finish(const FrameText &text) {
  if (text.overflow || text.size == 0U) return 0U;
  text.buffer[text.length] = '\0';
  return text.length;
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

// Frames are built by plain appends rather than snprintf: newlib's formatted print links the
// heap allocator into the image, and formatting runs in the super-loop between step pulses.
// NOLINTNEXTLINE(readability-non-const-parameter): the frame is written through text.buffer
std::size_t Frame_FormatStatus(char *buffer, std::size_t size, const StatusValues &values) {
  FrameText text{buffer, size, 0U, false};
  Frame_Put(text, "{\"type\":\"status\",\"protocol\":3,\"mode\":\"");
  Frame_Put(text, Frame_ModeName(values.mode));
  Frame_Put(text, "\",\"position\":");
  Frame_PutSigned(text, values.position);
  Frame_Put(text, ",\"origin\":");
  Frame_PutSigned(text, values.origin);
  Frame_Put(text, ",\"limit\":");
  Frame_PutSigned(text, values.limit);
  Frame_Put(text, ",\"rate\":");
  Frame_PutUnsigned(text, values.rateHz);
  Frame_Put(text, ",\"current\":");
  Frame_PutUnsigned(text, values.currentHz);
  Frame_Put(text, ",\"remaining\":");
  Frame_PutUnsigned(text, values.remaining);
  Frame_Put(text, ",\"motion\":");
  Frame_PutUnsigned(text, values.motionId);
  Frame_Put(text, ",\"last\":");
  Frame_PutUnsigned(text, values.lastId);
  Frame_Put(text, ",\"reason\":\"");
  Frame_Put(text, values.reason);
  Frame_Put(text, "\"}\n");
  return Frame_Finish(text);
}

// The hello frame has no variable part; it is copied rather than formatted.
std::size_t Frame_FormatHello(char *buffer, std::size_t size) {
  if (kHelloFrame.size() >= size) return 0U;
  std::memcpy(buffer, kHelloFrame.data(), kHelloFrame.size());
  buffer[kHelloFrame.size()] = '\0';
  return kHelloFrame.size();
}
