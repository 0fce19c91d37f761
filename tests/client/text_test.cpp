// The host programs' text helpers: typed lines as words, received bytes as shown in messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "text.h"

namespace {

using testsupport::CaseName;
using testsupport::PrintTo;

struct WordsCase {
  const char *name;
  std::string line;
  std::vector<std::string> words;
};

class Words : public testing::TestWithParam<WordsCase> {};

TEST_P(Words, SplitAtRunsOfWhiteSpace) {
  // The fixture has the function's name, so the qualified call is what reaches the function.
  EXPECT_EQ(fqclient::Words(GetParam().line), GetParam().words);
}

// Empty and all-space lines give no words, and a trailing \r counts as white space, so it does not
// cling to the last word.
INSTANTIATE_TEST_SUITE_P(Lines, Words,
                         testing::Values(WordsCase{"Empty", "", {}},
                                         WordsCase{"OnlySpace", " \t \r", {}},
                                         WordsCase{"Shortcut", "limit 300", {"limit", "300"}},
                                         WordsCase{"RunsAndTabs",
                                                   "  run\t1  800 \t400 5000\r",
                                                   {"run", "1", "800", "400", "5000"}}),
                         CaseName<WordsCase>);

struct PrintableCase {
  const char *name;
  std::string text;
  // Counts characters of the text before escaping; "..." follows only if some were left out.
  std::size_t maxChars;
  std::string shown;
};

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, KeepsPrintableAsciiAndEscapesTheRest) {
  EXPECT_EQ(fqclient::Printable(GetParam().text, GetParam().maxChars), GetParam().shown);
}

// npos is larger than any text's length, so nothing is cut.
constexpr std::size_t kAll = std::string::npos;

// The explicit lengths carry the strings with odd bytes whole: from "\0b" alone the constructor
// would stop at the null and give an empty text. With a limit of 2, three 0x7f bytes become two
// four-character escapes and "...".
INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    testing::Values(PrintableCase{"Plain", "STOP 5", kAll, "STOP 5"},
                    PrintableCase{"ControlAndHighBytes", std::string("a\x01\n\xff~", 5), kAll,
                                  "a\\x01\\x0A\\xFF~"},
                    PrintableCase{"Nul", std::string("\0b", 2), kAll, "\\x00b"},
                    PrintableCase{"CutAfterMax", "abcdef", 4, "abcd..."},
                    PrintableCase{"ExactlyMaxIsNotCut", "abcd", 4, "abcd"},
                    PrintableCase{"CutCountsCharactersNotEscapes", "\x7f\x7f\x7f", 2,
                                  "\\x7F\\x7F..."}),
    CaseName<PrintableCase>);

} // namespace
