// Wire format of the host link: reading command lines and writing the outgoing frames.
//
// These helpers are pure: they touch no controller state and no hardware, and write only
// where the caller says, so the same code serves the firmware and can be checked on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric> // std::accumulate
#include <span>
#include <string_view>

// ---------------------------------------------------------------------------------------
// Command lines

// Reads token as one decimal number: optional leading white space, an optional sign, then
// digits to the end of the token, magnitude at most 2147483647. Stores it in *result and
// returns true, or returns false and leaves *result as it was.
bool Parse_Number(const char *token, std::int32_t *result);

// The most tokens a command line may have: its word and six numbers.
inline constexpr std::size_t kLineTokensMax = 7U;

// What one command line holds for the interpreter. Line_Read writes every field; of values
// only the first count - 1, so nothing is cleared that is not read.
struct LineTokens {
  std::size_t count; // tokens, the word included; 0 for a line of delimiters only
  bool refused;      // more than kLineTokensMax tokens, or one after the word no number
  const char *word;  // the first token, wordLength characters
  std::size_t wordLength;
  std::array<std::int32_t, kLineTokensMax - 1U> values; // the numbers after the word
};

// Splits line into tokens separated by runs of spaces and tabs, as repeated
// strtok(line, " \t") calls would, and reads every token after the first as Parse_Number
// does. Stops at the first token that is no number, or at an eighth token, and reports the
// line refused; count and values are then incomplete. The line may be split in place.
void Line_Read(char *line, LineTokens *tokens);

// ---------------------------------------------------------------------------------------
// Frames
//
// A frame is sent as pieces of text, one after another: the status frame's fixed text stays
// where it is, between the pieces of its values, so only the values are written out. Its
// last piece, and only that one, is empty (a string_view of nothing): it marks the frame's
// end, where the transmitter is idle.
using FramePieces = std::span<const std::string_view>;

// The length of a frame: the sum of its pieces.
inline std::size_t Frame_Length(FramePieces pieces) {
  return std::accumulate(
      pieces.begin(), pieces.end(), std::size_t{0U},
      [](std::size_t sum, std::string_view piece) { return sum + piece.size(); });
}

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
  std::string_view reason; // one of the reason words: never empty
};

// Room for one value's decimal text: "-2147483648" is the widest.
inline constexpr std::size_t kNumberTextMax = 11U;

// Where a status frame is written: its pieces, the fixed text at the even places (put there
// by the first frame) and the values between; the mode name and the reason word are pointed
// at where they are, and each of the eight numbers is written into a slot of its own, or
// pointed at in a table when it is short. A number is written again only when it differs
// from the one its piece shows; zero-initialised, everything is written by the first frame.
struct StatusText {
  std::array<std::uint32_t, 8> shown; // the numbers as 32-bit words, in frame order
  std::array<std::array<char, kNumberTextMax>, 8> numbers;
  std::array<std::string_view, 22> pieces; // the last is the frame's end, never written
};

// Writes the status frame for values into text and returns it; it stays valid until text is
// written again. The frame is at most 239 bytes, its line feed included.
FramePieces Frame_FormatStatus(StatusText &text, const StatusValues &values);

// The hello frame (55 bytes, its line feed included), in constant storage.
FramePieces Frame_FormatHello();
