// Command-line splitting: the firmware's own splitter against strtok(" \t").
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wire.h" // Line_Split

namespace {

constexpr std::size_t kCapacity = 7U; // the interpreter keeps seven tokens

// What the interpreter learns from a line: up to seven tokens with their offsets in the line,
// and whether an eighth exists.
struct Split {
  std::vector<std::string> tokens;
  std::vector<std::ptrdiff_t> offsets;
  bool eighth = false;

  bool operator==(const Split &) const = default;
};

Split SplitWithLineSplit(const std::string &line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  char *tokens[kCapacity] = {};
  const std::size_t count = Line_Split(buffer.data(), tokens, kCapacity);
  Split split;
  for (std::size_t i = 0U; i < count && i < kCapacity; ++i) {
    split.tokens.emplace_back(tokens[i]);
    split.offsets.push_back(tokens[i] - buffer.data());
  }
  split.eighth = count > kCapacity;
  EXPECT_LE(count, kCapacity + 1U);
  return split;
}

// The standard tokeniser, asked seven times and then once more, as the interpreter does.
Split SplitWithStrtok(const std::string &line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  Split split;
  char *token = std::strtok(buffer.data(), " \t");
  while (token != nullptr && split.tokens.size() < kCapacity) {
    split.tokens.emplace_back(token);
    split.offsets.push_back(token - buffer.data());
    token = std::strtok(nullptr, " \t");
  }
  split.eighth = token != nullptr;
  return split;
}

struct HandCase {
  const char *line;
  std::vector<std::string> tokens;
  bool eighth;
};

TEST(LineSplit, HandWrittenLines) {
  const HandCase cases[] = {
      {"", {}, false},
      {"     ", {}, false},
      {"\t \t", {}, false},
      {"STOP 5", {"STOP", "5"}, false},
      {"  STOP   5  ", {"STOP", "5"}, false},
      {"RUN\t7 1\t\t800 400 5000", {"RUN", "7", "1", "800", "400", "5000"}, false},
      {"a b c d e f g", {"a", "b", "c", "d", "e", "f", "g"}, false},
      {"a b c d e f g   \t ", {"a", "b", "c", "d", "e", "f", "g"}, false},
      {"a b c d e f g h", {"a", "b", "c", "d", "e", "f", "g"}, true},
      {"HELLO 1 2 3 4 5 6 7 8 9", {"HELLO", "1", "2", "3", "4", "5", "6"}, true},
      {"x", {"x"}, false},
  };
  for (const HandCase &c : cases) {
    const Split split = SplitWithLineSplit(c.line);
    EXPECT_EQ(split.tokens, c.tokens) << "line \"" << c.line << "\"";
    EXPECT_EQ(split.eighth, c.eighth) << "line \"" << c.line << "\"";
  }
}

// Each token is terminated in place, so the interpreter can use the pointers as strings
// while the line buffer still holds the rest of the line.
TEST(LineSplit, TerminatesTokensInPlace) {
  char line[] = "  RUN 7\t+1  ";
  char *tokens[kCapacity] = {};
  ASSERT_EQ(Line_Split(line, tokens, kCapacity), 3U);
  EXPECT_EQ(tokens[0], line + 2);
  EXPECT_STREQ(tokens[0], "RUN");
  EXPECT_EQ(tokens[1], line + 6);
  EXPECT_STREQ(tokens[1], "7");
  EXPECT_EQ(tokens[2], line + 8);
  EXPECT_STREQ(tokens[2], "+1");
}

// Lines of up to 95 characters built mostly from delimiters and short words, so every token
// count from 0 to well past 8 occurs, with runs of spaces and tabs anywhere.
TEST(LineSplit, MatchesStrtokOnGeneratedLines) {
  std::mt19937 random(95U);
  const std::string alphabet = "  \t\t aZ09+-_.";
  std::vector<int> countsSeen(10, 0);
  for (int n = 0; n < 200000; ++n) {
    const auto length = std::uniform_int_distribution<std::size_t>(0U, 95U)(random);
    const std::size_t spread = std::uniform_int_distribution<std::size_t>(0U, 2U)(random);
    std::string line;
    for (std::size_t i = 0U; i < length; ++i) {
      // Longer lines lean towards delimiters so their token counts stay around 8.
      const bool delimiter =
          std::uniform_int_distribution<std::size_t>(0U, 9U)(random) < 3U + spread * 2U;
      const std::size_t pick =
          delimiter ? std::uniform_int_distribution<std::size_t>(0U, 4U)(random)
                    : std::uniform_int_distribution<std::size_t>(5U, alphabet.size() - 1U)(random);
      line.push_back(alphabet[pick]);
    }
    const Split expected = SplitWithStrtok(line);
    ASSERT_EQ(SplitWithLineSplit(line), expected) << "line \"" << line << "\"";
    ++countsSeen[std::min<std::size_t>(expected.tokens.size() + (expected.eighth ? 1U : 0U), 9U)];
  }
  for (std::size_t count = 0U; count <= kCapacity + 1U; ++count) {
    EXPECT_GT(countsSeen[count], 1000) << "too few lines with " << count << " tokens";
  }
}

} // namespace
