// Wire format of the host link: number parsing, line splitting and frame formatting.
#include "wire.h"

#include <algorithm> // std::ranges::max
#include <array>
#include <bit>     // std::bit_width
#include <cstring> // memcpy
#include <string_view>

#include "motor_mode.h" // MotorMode

namespace {

// ---------------------------------------------------------------------------------------
// Reading command lines

// The largest magnitude a number may have on the wire. -2147483648 is refused too, so every
// accepted value can be negated and the rule is the same whether long has 32 or 64 bits.
constexpr std::uint32_t kNumberMagnitudeMax = 2147483647U;
// Past this magnitude one more digit always goes beyond kNumberMagnitudeMax; up to it, one
// more digit still fits 32 bits.
constexpr std::uint32_t kMagnitudeBeforeDigitMax = kNumberMagnitudeMax / 10U;

// What strtol skips before a number in the C locale: space, \t, \n, \v, \f and \r. Most
// characters are above the space and need one comparison.
bool IsSpace(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code <= ' ' && (code == ' ' || (code >= '\t' && code <= '\r'));
}

// The value of a decimal digit; any other character gives more than 9.
std::uint32_t DigitValue(char c) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - std::uint32_t{'0'};
}

bool IsDelimiter(char c) {
  return c == ' ' || c == '\t';
}

// Every character above the space is part of a token, so most need one comparison.
bool IsDelimiterOrEnd(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\0');
}

// ---------------------------------------------------------------------------------------
// Writing frames

constexpr std::string_view kHelloFrame =
    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
static_assert(kHelloFrame.size() == 55U);

// The status frame's fixed text, in order; each value goes between two of these.
constexpr std::string_view kStatusOpen = "{\"type\":\"status\",\"protocol\":3,\"mode\":\"";
constexpr std::string_view kPositionKey = "\",\"position\":";
constexpr std::string_view kOriginKey = ",\"origin\":";
constexpr std::string_view kLimitKey = ",\"limit\":";
constexpr std::string_view kRateKey = ",\"rate\":";
constexpr std::string_view kCurrentKey = ",\"current\":";
constexpr std::string_view kRemainingKey = ",\"remaining\":";
constexpr std::string_view kMotionKey = ",\"motion\":";
constexpr std::string_view kLastKey = ",\"last\":";
constexpr std::string_view kReasonKey = ",\"reason\":\"";
constexpr std::string_view kStatusClose = "\"}\n";
constexpr std::size_t kStatusTextLength =
    kStatusOpen.size() + kPositionKey.size() + kOriginKey.size() + kLimitKey.size() +
    kRateKey.size() + kCurrentKey.size() + kRemainingKey.size() + kMotionKey.size() +
    kLastKey.size() + kReasonKey.size() + kStatusClose.size();

// Indexed by MotorMode.
constexpr std::array<std::string_view, 4> kModeNames = {"RELEASED", "HOLD", "JOG", "LOAD"};
static_assert(kModeNames[MODE_RELEASED] == "RELEASED" && kModeNames[MODE_HOLD] == "HOLD" &&
              kModeNames[MODE_JOG] == "JOG" && kModeNames[MODE_LOAD] == "LOAD");

// The longest a status frame can be, its reason word aside: the longest mode name, three
// signed values and five unsigned ones at their widest. With the longest reason word,
// "BUSY_OR_BUTTON", that is 239 bytes.
constexpr std::size_t kSignedLengthMax = 11U;   // "-2147483648"
constexpr std::size_t kUnsignedLengthMax = 10U; // "4294967295"
constexpr std::size_t kStatusLengthBeyondReasonMax =
    kStatusTextLength +
    std::ranges::max(kModeNames, {}, [](std::string_view name) { return name.size(); }).size() +
    3U * kSignedLengthMax + 5U * kUnsignedLengthMax;
static_assert(kStatusLengthBeyondReasonMax == 225U);

// "00" to "99", so each division gives two digits.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0U; i < 100U; ++i) {
    pairs[2U * i] = static_cast<char>('0' + i / 10U);
    pairs[2U * i + 1U] = static_cast<char>('0' + i % 10U);
  }
  return pairs;
}();

// 10 to the power of the index.
constexpr std::array<std::uint32_t, 10> kPowersOfTen = {
    1U, 10U, 100U, 1000U, 10000U, 100000U, 1000000U, 10000000U, 100000000U, 1000000000U};

std::string_view ModeName(std::uint8_t mode) {
  return mode < kModeNames.size() ? kModeNames[mode] : kModeNames[MODE_RELEASED];
}

// Decimal digits of a value, 1 to 10, without a loop: the bit length times log10(2), taken as
// 1233 / 4096, is the digit count or one less, and one comparison tells which. Setting the
// lowest bit gives 0 the digit count of 1 and changes no other count (no power of ten above
// 1 is odd).
std::size_t DecimalLength(std::uint32_t value) {
  const std::uint32_t odd = value | 1U;
  const std::uint32_t guess = static_cast<std::uint32_t>(std::bit_width(odd)) * 1233U >> 12U;
  return guess + (odd >= kPowersOfTen[guess] ? 1U : 0U);
}

// The magnitude is taken in unsigned arithmetic, so -2147483648 needs no case of its own.
std::uint32_t Magnitude(std::int32_t value) {
  return value < 0 ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

std::size_t SignedLength(std::int32_t value) {
  return (value < 0 ? 1U : 0U) + DecimalLength(Magnitude(value));
}

std::size_t Frame_StatusLength(const StatusValues &values) {
  return kStatusTextLength + ModeName(values.mode).size() + SignedLength(values.position) +
         SignedLength(values.origin) + SignedLength(values.limit) + DecimalLength(values.rateHz) +
         DecimalLength(values.currentHz) + DecimalLength(values.remaining) +
         DecimalLength(values.motionId) + DecimalLength(values.lastId) + values.reason.size();
}

// The writers below put text at out and return the end of what they wrote; the caller has
// made sure it fits.

// For text whose length the compiler knows, which it copies a word at a time in place.
char *PutFixedLength(char *out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// For text of a length known only when it runs: a word at a time, then a half-word and a byte
// as needed, which costs less than a call of the C library's memcpy for a few bytes.
char *PutRuntimeLength(char *out, std::string_view text) {
  const char *from = text.data();
  std::size_t left = text.size();
  for (; left >= 4U; left -= 4U, from += 4, out += 4)
    std::memcpy(out, from, 4U);
  if (left >= 2U) {
    std::memcpy(out, from, 2U);
    left -= 2U;
    from += 2;
    out += 2;
  }
  if (left == 1U) *out++ = *from;
  return out;
}

// Each name is a copy of known length.
char *PutModeName(char *out, std::uint8_t mode) {
  switch (mode) {
    case MODE_HOLD:
      return PutFixedLength(out, kModeNames[MODE_HOLD]);
    case MODE_JOG:
      return PutFixedLength(out, kModeNames[MODE_JOG]);
    case MODE_LOAD:
      return PutFixedLength(out, kModeNames[MODE_LOAD]);
    default:
      return PutFixedLength(out, kModeNames[MODE_RELEASED]);
  }
}

char *PutDigitPair(char *out, std::uint32_t pair) {
  return PutFixedLength(out, std::string_view{&kDigitPairs[std::size_t{2U} * pair], 2U});
}

// Plain decimal: no leading zeros, no sign, "0" for zero. Written from its last digit back,
// two digits at a time; values of one or two digits, the most frequent, need no more.
char *PutUnsigned(char *out, std::uint32_t value) {
  if (value < 10U) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100U) return PutDigitPair(out, value);
  char *const end = out + DecimalLength(value);
  char *cursor = end;
  while (value >= 100U) {
    cursor -= 2;
    PutDigitPair(cursor, value % 100U);
    value /= 100U;
  }
  if (value >= 10U) {
    PutDigitPair(cursor - 2, value);
  } else {
    cursor[-1] = static_cast<char>('0' + value);
  }
  return end;
}

char *PutSigned(char *out, std::int32_t value) {
  if (value < 0) *out++ = '-';
  return PutUnsigned(out, Magnitude(value));
}

// Writes the frame and its NUL into a buffer known to have room; returns the frame's length.
std::size_t Frame_WriteStatus(char *buffer, const StatusValues &values) {
  char *out = PutFixedLength(buffer, kStatusOpen);
  out = PutModeName(out, values.mode);
  out = PutFixedLength(out, kPositionKey);
  out = PutSigned(out, values.position);
  out = PutFixedLength(out, kOriginKey);
  out = PutSigned(out, values.origin);
  out = PutFixedLength(out, kLimitKey);
  out = PutSigned(out, values.limit);
  out = PutFixedLength(out, kRateKey);
  out = PutUnsigned(out, values.rateHz);
  out = PutFixedLength(out, kCurrentKey);
  out = PutUnsigned(out, values.currentHz);
  out = PutFixedLength(out, kRemainingKey);
  out = PutUnsigned(out, values.remaining);
  out = PutFixedLength(out, kMotionKey);
  out = PutUnsigned(out, values.motionId);
  out = PutFixedLength(out, kLastKey);
  out = PutUnsigned(out, values.lastId);
  out = PutFixedLength(out, kReasonKey);
  out = PutRuntimeLength(out, values.reason);
  out = PutFixedLength(out, kStatusClose);
  *out = '\0';
  return static_cast<std::size_t>(out - buffer);
}

} // namespace

// Reads the token as strtol(token, &end, 10) does (white space, an optional sign, decimal
// digits) and accepts it only if the digits run to its end and the magnitude is at most
// kNumberMagnitudeMax: the answer strtol gives with the explicit bounds, on 32 and 64 bits,
// without the library's locale tables and errno. A magnitude is given up as soon as one more
// digit would take it past the bound, so any number of digits is read in 32 bits.
bool Parse_Number(const char *token, std::int32_t *result) {
  const char *cursor = token;
  while (IsSpace(*cursor))
    ++cursor;
  const bool negative = *cursor == '-';
  if (negative || *cursor == '+') ++cursor;
  std::uint32_t digit = DigitValue(*cursor);
  if (digit > 9U) return false;
  std::uint32_t magnitude = 0U;
  do {
    if (magnitude > kMagnitudeBeforeDigitMax) return false;
    magnitude = magnitude * 10U + digit;
    ++cursor;
    digit = DigitValue(*cursor); // the terminating NUL, like any non-digit, gives more than 9
  } while (digit <= 9U);
  if (*cursor != '\0' || magnitude > kNumberMagnitudeMax) return false;
  const auto value = static_cast<std::int32_t>(magnitude);
  *result = negative ? -value : value;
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
    while (!IsDelimiterOrEnd(*cursor))
      ++cursor;
    if (*cursor == '\0') return count;
    *cursor = '\0';
    ++cursor;
  }
}

// Frames are written by plain copies rather than snprintf: newlib's formatted print links the
// heap allocator into the image, and formatting runs in the super-loop between step pulses.
// Any frame fits a buffer with room for the longest; only a smaller buffer needs the exact
// length first.
// NOLINTNEXTLINE(readability-non-const-parameter): the frame is written through buffer
std::size_t Frame_FormatStatus(char *buffer, std::size_t size, const StatusValues &values) {
  const bool roomForAny = size > kStatusLengthBeyondReasonMax + values.reason.size();
  if (!roomForAny && Frame_StatusLength(values) >= size) return 0U;
  return Frame_WriteStatus(buffer, values);
}

// The hello frame has no variable part; it is copied rather than formatted.
std::size_t Frame_FormatHello(char *buffer, std::size_t size) {
  if (kHelloFrame.size() >= size) return 0U;
  char *const end = PutFixedLength(buffer, kHelloFrame);
  *end = '\0';
  return kHelloFrame.size();
}
