// Command-line reading: the firmware's own reader against strtok(" \t") and strtol.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "wire.h" // Line_Read, kLineTokensMax

namespace {

// What the interpreter learns from a line: nothing for an empty one; a refusal for eight or
// more tokens or a token after the first that is no number; otherwise its word and numbers.
struct Reading {
  bool refused = false;
  std::string word;
  std::vector<std::int32_t> numbers;

  bool operator==(const Reading &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Reading &r) {
  if (r.refused) return os << "refused";
  os << "word \"" << r.word << "\" numbers {";
  for (const std::int32_t n : r.numbers)
    os << ' ' << n;
  return os << " }";
}

Reading ReadWithLineRead(const std::string &line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  LineTokens tokens{};
  Line_Read(buffer.data(), &tokens);
  Reading reading;
  reading.refused = tokens.refused;
  if (tokens.refused) return reading;
  EXPECT_LE(tokens.count, kLineTokensMax);
  if (tokens.count == 0U) return reading;
  reading.word = std::string(tokens.word, tokens.wordLength);
  reading.numbers.assign(tokens.values.begin(), tokens.values.begin() + (tokens.count - 1U));
  return reading;
}

// strtol with the number rule's bounds, as the interpreter once read each token.
std::optional<std::int32_t> Strtol(const char *token) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(token, &end, 10);
  if (end == token || *end != '\0' || errno != 0 || value > 2147483647L || value < -2147483647L)
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The standard tokeniser asked for seven tokens and then once more, each token after the
// first read by strtol.
Reading ReadWithStrtok(const std::string &line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::vector<const char *> tokens;
  for (char *token = std::strtok(buffer.data(), " \t"); token != nullptr;
       token = std::strtok(nullptr, " \t")) {
    tokens.push_back(token);
  }
  Reading reading;
  if (tokens.empty()) return reading;
  reading.refused = tokens.size() > kLineTokensMax;
  if (reading.refused) return reading;
  reading.word = tokens[0];
  for (std::size_t i = 1U; i < tokens.size(); ++i) {
    const std::optional<std::int32_t> number = Strtol(tokens[i]);
    if (!number) return Reading{true, {}, {}};
    reading.numbers.push_back(*number);
  }
  return reading;
}

struct HandCase {
  const char *line;
  Reading expected;
};

TEST(LineRead, HandWrittenLines) {
  const Reading refused{true, {}, {}};
  const HandCase cases[] = {
      {"", {}},
      {"     ", {}},
      {"\t \t", {}},
      {"x", {false, "x", {}}},
      {"STOP 5", {false, "STOP", {5}}},
      {"  STOP   5  ", {false, "STOP", {5}}},
      {"RUN\t7 1\t\t800 400 5000", {false, "RUN", {7, 1, 800, 400, 5000}}},
      {"RUN 13 -1 2000 +20000 0030000", {false, "RUN", {13, -1, 2000, 20000, 30000}}},
      {"a 1 2 3 4 5 6", {false, "a", {1, 2, 3, 4, 5, 6}}},
      {"a 1 2 3 4 5 6   \t ", {false, "a", {1, 2, 3, 4, 5, 6}}},
      {"a 1 2 3 4 5 6 7", refused},
      {"a 1 2 3 4 5 6 x", refused},
      {"HELLO 1 2 3 4 5 6 7 8 9", refused},
      {"STOP 5x", refused},
      {"STOP x5", refused},
      {"STOP 5 x", refused},
      {"STOP +-5", refused},
      {"STOP -", refused},
      {"STOP - 5", refused},
      {"STOP 2147483647", {false, "STOP", {2147483647}}},
      {"STOP -2147483647", {false, "STOP", {-2147483647}}},
      {"STOP 2147483648", refused},
      {"STOP -2147483648", refused},
      {"STOP 0000000000002147483647", {false, "STOP", {2147483647}}},
      {"STOP 0000000000002147483648", refused},
      {"STOP 99999999999999999999", refused},
      // Control characters other than a tab are not delimiters: strtol skips \n, \v, \f and
      // \r before a number, and any other ends it badly.
      {"STOP \v5", {false, "STOP", {5}}},
      {"STOP \v", refused},
      {"STOP -\v5", refused},
      {"STOP 5\x01", refused},
      {"STOP\x01 5", {false, "STOP\x01", {5}}},
  };
  for (const HandCase &c : cases) {
    EXPECT_EQ(ReadWithLineRead(c.line), c.expected) << "line \"" << c.line << "\"";
    EXPECT_EQ(ReadWithStrtok(c.line), c.expected) << "the library, line \"" << c.line << "\"";
  }
}

// Lines of up to 95 characters built from delimiters, digits, signs and a few letters, so
// every token count from 0 to well past 8 occurs, with runs of spaces and tabs anywhere and
// numbers good and bad.
TEST(LineRead, MatchesStrtokAndStrtolOnGeneratedLines) {
  std::mt19937 random(95U);
  const std::string alphabet = "  \t\t 0123456789+-aZ\v";
  std::vector<int> countsSeen(10, 0);
  int accepted = 0;
  for (int n = 0; n < 200000; ++n) {
    const auto length = std::uniform_int_distribution<std::size_t>(0U, 95U)(random);
    const std::size_t spread = std::uniform_int_distribution<std::size_t>(0U, 2U)(random);
    std::string line;
    for (std::size_t i = 0U; i < length; ++i) {
      // Longer lines lean towards delimiters so their token counts stay around 8.
      const bool delimiter =
          std::uniform_int_distribution<std::size_t>(0U, 9U)(random) < 2U + spread * 2U;
      const std::size_t pick =
          delimiter ? std::uniform_int_distribution<std::size_t>(0U, 4U)(random)
                    : std::uniform_int_distribution<std::size_t>(5U, alphabet.size() - 1U)(random);
      line.push_back(alphabet[pick]);
    }
    const Reading expected = ReadWithStrtok(line);
    ASSERT_EQ(ReadWithLineRead(line), expected) << "line \"" << line << "\"";
    if (!expected.refused) {
      ++accepted;
      ++countsSeen[std::min<std::size_t>(
          expected.numbers.size() + (expected.word.empty() ? 0U : 1U), 9U)];
    }
  }
  // Both outcomes, and every token count a line may have, must be well represented.
  EXPECT_GT(accepted, 20000);
  EXPECT_LT(accepted, 180000);
  for (std::size_t count = 0U; count <= kLineTokensMax; ++count) {
    EXPECT_GT(countsSeen[count], 100) << "too few accepted lines with " << count << " tokens";
  }
}

} // namespace
