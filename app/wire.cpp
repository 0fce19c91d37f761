// Wire format of the host link: number reading, line reading and frame writing.
#include "wire.h"

#include <algorithm> // std::ranges::max
#include <array>
#include <cstring> // memcpy
#include <numeric> // std::accumulate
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
// Nine digits are at most 999999999: always within the bound, and read in 32 bits without
// a check per digit.
constexpr std::ptrdiff_t kDigitsAlwaysInRange = 9;

// What strtol skips before a number in the C locale: space, \t, \n, \v, \f and \r. Most
// characters are above the space and need one comparison.
bool IsSpace(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code <= ' ' && (code == ' ' || (code >= '\t' && code <= '\r'));
}

// The white space strtol skips that does not split a line: \n, \v, \f and \r.
bool IsSpaceInToken(char c) {
  return static_cast<unsigned char>(c) - unsigned{'\n'} <= unsigned{'\r' - '\n'};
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

// A run of more than nine digits may still be in range (leading zeros) or may not fit 32
// bits: it is read again, given up as soon as one more digit would take it past the bound,
// so any number of digits is read in 32 bits. Returns the magnitude, or more than
// kNumberMagnitudeMax. Rare, so kept out of the loops that read digits.
[[gnu::noinline]] std::uint32_t Magnitude_ReadLong(const char *digit, const char *end) {
  std::uint32_t value = 0U;
  for (; digit != end; ++digit) {
    if (value > kMagnitudeBeforeDigitMax) return kNumberMagnitudeMax + 1U;
    value = value * 10U + DigitValue(*digit);
  }
  return value;
}

// Reads the decimal digits at cursor, the first of which is known to be one. Returns where
// they end, with their value in *result, or nullptr when it is above kNumberMagnitudeMax.
// Inlined wherever a number is read, so no call surrounds the loop of its digits.
[[gnu::always_inline]] inline const char *Digits_Read(const char *cursor, std::int32_t *result) {
  const char *const first = cursor;
  std::uint32_t magnitude = DigitValue(*cursor);
  for (;;) {
    const std::uint32_t digit =
        DigitValue(*++cursor); // a NUL, like any non-digit, gives more than 9
    if (digit > 9U) break;
    magnitude = magnitude * 10U + digit;
  }
  if (cursor - first > kDigitsAlwaysInRange) {
    magnitude = Magnitude_ReadLong(first, cursor);
    if (magnitude > kNumberMagnitudeMax) return nullptr;
  }
  *result = static_cast<std::int32_t>(magnitude);
  return cursor;
}

// Reads a number as strtol does once past its white space: an optional sign and the decimal
// digits after it. Returns where the digits end, with their value in *result, or nullptr
// when there is no digit or the magnitude is above kNumberMagnitudeMax.
const char *Number_Read(const char *cursor, std::int32_t *result) {
  const bool negative = *cursor == '-';
  if (negative || *cursor == '+') ++cursor;
  if (DigitValue(*cursor) > 9U) return nullptr;
  const char *const end = Digits_Read(cursor, result);
  if (end != nullptr && negative) *result = -*result;
  return end;
}

// The end of a token that holds a control character other than a tab.
[[gnu::noinline]] const char *TokenEnd(const char *cursor) {
  while (!IsDelimiterOrEnd(*cursor))
    ++cursor;
  return cursor;
}

const char *SkipDelimiters(const char *cursor) {
  while (IsDelimiter(*cursor))
    ++cursor;
  return cursor;
}

// A number token of a line that starts with something other than a digit: the white space
// strtol skips that does not split a line (\n, \v, \f, \r), then a sign and digits. The
// longer way, kept out of the line reader's loop.
[[gnu::noinline]] const char *Number_ReadOther(const char *cursor, std::int32_t *result) {
  while (IsSpaceInToken(*cursor))
    ++cursor;
  return Number_Read(cursor, result);
}

// Where the token after the one that ended at cursor begins: past the delimiters, at the end
// of the line when none follows, or nullptr when the token ended at a character that is no
// delimiter (a number followed by anything else).
const char *Token_Next(const char *cursor) {
  if (!IsDelimiter(*cursor)) return *cursor == '\0' ? cursor : nullptr;
  return SkipDelimiters(cursor + 1);
}

// Numbers one after another from the digit at cursor, while each is followed by one space
// and a digit, or a minus sign and a digit: the way most lines come. Returns where the last
// ended, or nullptr for one above the bound; value moves past the numbers read, up to
// valuesEnd.
[[gnu::always_inline]] inline const char *Numbers_Read(const char *cursor, std::int32_t *&value,
                                                       const std::int32_t *valuesEnd) {
  cursor = Digits_Read(cursor, value++);
  while (cursor != nullptr && *cursor == ' ' && value != valuesEnd) {
    if (DigitValue(cursor[1]) <= 9U) {
      cursor = Digits_Read(cursor + 1, value);
    } else if (cursor[1] == '-' && DigitValue(cursor[2]) <= 9U) {
      cursor = Digits_Read(cursor + 2, value);
      if (cursor != nullptr) *value = -*value;
    } else {
      break;
    }
    ++value;
  }
  return cursor;
}

// ---------------------------------------------------------------------------------------
// Writing frames

constexpr std::array<std::string_view, 2> kHelloFrame = {
    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n", std::string_view{}};
static_assert(kHelloFrame[0].size() == 55U);

// The status frame's fixed text, in order; each value goes between two of these.
constexpr std::array<std::string_view, 11> kStatusText = {
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"",
    "\",\"position\":",
    ",\"origin\":",
    ",\"limit\":",
    ",\"rate\":",
    ",\"current\":",
    ",\"remaining\":",
    ",\"motion\":",
    ",\"last\":",
    ",\"reason\":\"",
    "\"}\n"};
static_assert(2U * kStatusText.size() == StatusText{}.pieces.size());

// Indexed by MotorMode.
constexpr std::array<std::string_view, 4> kModeNames = {"RELEASED", "HOLD", "JOG", "LOAD"};
static_assert(kModeNames[MODE_RELEASED] == "RELEASED" && kModeNames[MODE_HOLD] == "HOLD" &&
              kModeNames[MODE_JOG] == "JOG" && kModeNames[MODE_LOAD] == "LOAD");

// The longest a status frame can be: the fixed text, the longest mode name, three signed
// values and five unsigned ones at their widest, and the longest reason word,
// "BUSY_OR_BUTTON".
constexpr std::size_t kUnsignedLengthMax = 10U; // "4294967295"
constexpr std::size_t kReasonLengthMax = 14U;
static_assert(std::accumulate(kStatusText.begin(), kStatusText.end(), std::size_t{0U},
                              [](std::size_t sum, std::string_view text) {
                                return sum + text.size();
                              }) +
                  std::ranges::max(kModeNames, {}, &std::string_view::size).size() +
                  3U * kNumberTextMax + 5U * kUnsignedLengthMax + kReasonLengthMax ==
              239U);

// "00" to "99", so each division gives two digits.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0U; i < 100U; ++i) {
    pairs[2U * i] = static_cast<char>('0' + i / 10U);
    pairs[2U * i + 1U] = static_cast<char>('0' + i % 10U);
  }
  return pairs;
}();

std::string_view ModeName(std::uint8_t mode) {
  return mode < kModeNames.size() ? kModeNames[mode] : kModeNames[MODE_RELEASED];
}

// The magnitude is taken in unsigned arithmetic, so -2147483648 needs no case of its own.
std::uint32_t Magnitude(std::int32_t value) {
  return value < 0 ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
}

// cppcheck-suppress constParameter ; the pair is written through it, just before it
char *PutDigitPairBefore(char *end, std::uint32_t pair) {
  char *const begin = end - 2;
  std::memcpy(begin, &kDigitPairs[std::size_t{2U} * pair], 2U);
  return begin;
}

// Four digits of a value below 10^4, leading zeros included, ending at end: two pairs from
// one division by 100, done as a multiplication by 5243 / 2^19, which is exact for every
// value below 43699.
void PutFourDigitsBefore(char *end, std::uint32_t value) {
  const std::uint32_t high = value * 5243U >> 19U;
  PutDigitPairBefore(end, value - high * 100U);
  PutDigitPairBefore(end - 2, high);
}

constexpr std::uint32_t kTenToTheFour = 10000U;

// Plain decimal, no leading zeros, no sign, "0" for zero, ending at end; returns where it
// begins. Below 10^5, the values of the protocol's ranges, the last four digits come from
// one group and a fifth is one more character; longer values split off groups of four from
// the end, one division each. What is left below 10^4 begins past its leading zeros.
char *PutUnsignedBefore(char *end, std::uint32_t value) {
  if (value >= kTenToTheFour) {
    if (value < 10U * kTenToTheFour) {
      const std::uint32_t high = value / kTenToTheFour;
      PutFourDigitsBefore(end, value - high * kTenToTheFour);
      end[-5] = static_cast<char>('0' + high);
      return end - 5;
    }
    do {
      const std::uint32_t high = value / kTenToTheFour;
      PutFourDigitsBefore(end, value - high * kTenToTheFour);
      end -= 4;
      value = high;
    } while (value >= kTenToTheFour);
  }
  if (value >= 100U) {
    PutFourDigitsBefore(end, value);
    return end - (value < 1000U ? 3 : 4);
  }
  if (value >= 10U) return PutDigitPairBefore(end, value);
  *--end = static_cast<char>('0' + value);
  return end;
}

// The first frame: the fixed text put in place, and every number taken as changed.
void Frame_StartStatusText(StatusText &text, const StatusValues &values) {
  for (std::size_t i = 0U; i < kStatusText.size(); ++i)
    text.pieces[2U * i] = kStatusText[i];
  text.shown[0] = ~static_cast<std::uint32_t>(values.position);
  text.shown[1] = ~static_cast<std::uint32_t>(values.origin);
  text.shown[2] = ~static_cast<std::uint32_t>(values.limit);
  text.shown[3] = ~values.rateHz;
  text.shown[4] = ~values.currentHz;
  text.shown[5] = ~values.remaining;
  text.shown[6] = ~values.motionId;
  text.shown[7] = ~values.lastId;
}

// Where number i's piece is: the values go between the pieces of fixed text, the mode name
// first.
constexpr std::size_t NumberPiece(std::size_t i) {
  return 2U * i + 3U;
}

// Points number i's piece at its slot's text, from begin to the slot's end.
void ShowText(StatusText &text, std::size_t i, const char *begin) {
  const char *const end = text.numbers[i].data() + kNumberTextMax;
  text.pieces[NumberPiece(i)] = {begin, static_cast<std::size_t>(end - begin)};
}

// Records number as shown in its slot; false if the slot showed it already.
bool Shown_Update(std::uint32_t &shown, std::uint32_t number) {
  if (shown == number) return false;
  shown = number;
  return true;
}

// The text of a value below 100 is already in the table of digit pairs: the second digit of
// its pair alone when it has one digit.
std::string_view SmallText(std::uint32_t value) {
  const std::size_t oneDigit = value < 10U ? 1U : 0U;
  return {&kDigitPairs[std::size_t{2U} * value + oneDigit], 2U - oneDigit};
}

// Each points number i's piece at its text: one of two digits in the table, anything longer
// written into the number's slot.
void ShowUnsigned(StatusText &text, std::size_t i, std::uint32_t number) {
  if (number < 100U) {
    text.pieces[NumberPiece(i)] = SmallText(number);
    return;
  }
  ShowText(text, i, PutUnsignedBefore(text.numbers[i].data() + kNumberTextMax, number));
}

void ShowSigned(StatusText &text, std::size_t i, std::int32_t number) {
  if (number >= 0) {
    ShowUnsigned(text, i, static_cast<std::uint32_t>(number));
    return;
  }
  char *const begin = PutUnsignedBefore(text.numbers[i].data() + kNumberTextMax, Magnitude(number));
  ShowText(text, i, begin - 1);
  begin[-1] = '-';
}

} // namespace

// strtol's white space first, then the sign and digits, which must run to the token's end:
// the answer strtol gives with the explicit bounds, on 32 and 64 bits, without the library's
// locale tables and errno.
bool Parse_Number(const char *token, std::int32_t *result) {
  while (IsSpace(*token))
    ++token;
  std::int32_t value = 0;
  const char *const end = Number_Read(token, &value);
  if (end == nullptr || *end != '\0') return false;
  *result = value;
  return true;
}

// Own reader rather than strtok and strtol: newlib gives strtok its saved position in a
// heap block, and one scan that converts each number as it passes costs less than finding
// the tokens first. A token after the word ends at its first non-digit, which must then be
// a delimiter or the end of the line. A function of its own even though it has one caller:
// inlined into the super-loop it would share the loop's registers, and spill.
[[gnu::noinline]] void Line_Read(char *line, LineTokens *tokens) {
  const char *cursor = SkipDelimiters(line);
  const char *const word = cursor;
  while (static_cast<unsigned char>(*cursor) > ' ')
    ++cursor;
  if (!IsDelimiterOrEnd(*cursor)) cursor = TokenEnd(cursor);
  tokens->word = word;
  tokens->wordLength = static_cast<std::size_t>(cursor - word);
  tokens->count = cursor == word ? 0U : 1U;
  std::int32_t *value = tokens->values.data();
  std::int32_t *const valuesEnd = value + tokens->values.size();
  // cursor is at what ended the last token; one space and a digit is how most numbers come,
  // also the first after the word.
  bool nextIsDigit = *cursor == ' ' && DigitValue(cursor[1]) <= 9U;
  bool refused = false;
  while (!refused) {
    const char *token = cursor + 1;
    if (!nextIsDigit) {
      token = Token_Next(cursor);
      if (token == nullptr || *token == '\0') {
        refused = token == nullptr;
        break;
      }
      refused = value == valuesEnd;
      if (refused) break;
      if (DigitValue(*token) > 9U) {
        cursor = Number_ReadOther(token, value++);
        refused = cursor == nullptr;
        continue;
      }
    }
    cursor = Numbers_Read(token, value, valuesEnd);
    refused = cursor == nullptr;
    nextIsDigit = false;
  }
  tokens->refused = refused;
  tokens->count += static_cast<std::size_t>(value - tokens->values.data());
}

// Only the values are written, and of the numbers only those that changed since the last
// frame; the mode name and the reason word are pointed at where they are.
FramePieces Frame_FormatStatus(StatusText &text, const StatusValues &values) {
  if (text.pieces[0].empty()) Frame_StartStatusText(text, values);
  auto &shown = text.shown;
  text.pieces[1] = ModeName(values.mode);
  if (Shown_Update(shown[0], static_cast<std::uint32_t>(values.position)))
    ShowSigned(text, 0U, values.position);
  if (Shown_Update(shown[1], static_cast<std::uint32_t>(values.origin)))
    ShowSigned(text, 1U, values.origin);
  if (Shown_Update(shown[2], static_cast<std::uint32_t>(values.limit)))
    ShowSigned(text, 2U, values.limit);
  if (Shown_Update(shown[3], values.rateHz)) ShowUnsigned(text, 3U, values.rateHz);
  if (Shown_Update(shown[4], values.currentHz)) ShowUnsigned(text, 4U, values.currentHz);
  if (Shown_Update(shown[5], values.remaining)) ShowUnsigned(text, 5U, values.remaining);
  if (Shown_Update(shown[6], values.motionId)) ShowUnsigned(text, 6U, values.motionId);
  if (Shown_Update(shown[7], values.lastId)) ShowUnsigned(text, 7U, values.lastId);
  text.pieces[19] = values.reason;
  return text.pieces;
}

// A call of its own, which would otherwise vanish into its caller, so the instruction trace
// of the board image shows the pass that formats a hello frame.
[[gnu::noinline]] FramePieces Frame_FormatHello() {
  return kHelloFrame;
}
