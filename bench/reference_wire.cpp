// The wire format done with the C library, for the bench's reference builds only.
//
// Same interface and the same answers as app/wire.cpp, but the lines are split with strtok,
// numbers converted with strtol and frames written with snprintf, each line once it is whole. The
// bench builds the controller once with this file in place of app/wire.cpp and reports every figure
// of ours as a ratio to it. Parse_Number and the mode names match ours as ours stands today; they
// stay here as the library's way, whatever ours becomes.
#include <array>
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

// The frames as snprintf writes them, each sent as one piece.
std::array<char, 320> statusFrame{};
std::array<char, 64> helloFrame{};
std::array<std::string_view, 2> statusPiece{}; // the frame, then its end
std::array<std::string_view, 2> helloPiece{};

// Returns the formatted length, or 0 when snprintf had to cut the frame.
std::size_t Formatted_Length(int length, std::size_t size) {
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

// strtok finds the tokens, strtol reads each one after the word, as the interpreter once did.
void Line_Read(char *line, LineTokens *tokens) {
  tokens->count = 0U;
  tokens->refused = false;
  const char *const word = std::strtok(line, kDelimiters);
  if (word == nullptr) return;
  tokens->word = word;
  tokens->wordLength = std::strlen(word);
  tokens->count = 1U;
  for (char *token = std::strtok(nullptr, kDelimiters); token != nullptr;
       token = std::strtok(nullptr, kDelimiters)) {
    if (tokens->count == kLineTokensMax ||
        !Parse_Number(token, &tokens->values[tokens->count - 1U])) {
      tokens->refused = true;
      return;
    }
    ++tokens->count;
  }
}

// The whole frame by one snprintf into a buffer, sent as one piece.
FramePieces Frame_FormatStatus(StatusText &, const StatusValues &values) {
  const int length = std::snprintf(
      statusFrame.data(), statusFrame.size(),
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"%s\",\"position\":%ld,\"origin\":%ld,"
      "\"limit\":%ld,\"rate\":%lu,\"current\":%lu,\"remaining\":%lu,\"motion\":%lu,"
      "\"last\":%lu,\"reason\":\"%.*s\"}\n",
      ModeName(values.mode), static_cast<long>(values.position), static_cast<long>(values.origin),
      static_cast<long>(values.limit), static_cast<unsigned long>(values.rateHz),
      static_cast<unsigned long>(values.currentHz), static_cast<unsigned long>(values.remaining),
      static_cast<unsigned long>(values.motionId), static_cast<unsigned long>(values.lastId),
      static_cast<int>(values.reason.size()), values.reason.data());
  statusPiece[0] =
      std::string_view{statusFrame.data(), Formatted_Length(length, statusFrame.size())};
  return statusPiece;
}

FramePieces Frame_FormatHello() {
  const int length =
      std::snprintf(helloFrame.data(), helloFrame.size(),
                    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n");
  helloPiece[0] = std::string_view{helloFrame.data(), Formatted_Length(length, helloFrame.size())};
  return helloPiece;
}
