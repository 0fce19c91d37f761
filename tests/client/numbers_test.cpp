// Numbers read on the host by the controller's rule: a table of the forms a person types, and
// agreement with the firmware's own reading on random tokens.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "numbers.h"
#include "wire.h" // Parse_Number, the firmware's reading

namespace {

using fqclient::ParseNumber;

struct NumberCase {
  const char *text;
  std::optional<std::int32_t> expected;
};

const NumberCase kTable[] = {
    {"42", 42},
    {"010", 10}, // decimal, not octal
    {"0800", 800},
    {"000000000000000000000000001", 1},
    {"+5", 5},
    {"-0", 0},
    {"-1", -1},
    {"2147483647", 2147483647},
    {"-2147483647", -2147483647},
    {"2147483648", std::nullopt},
    {"-2147483648", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"0x10", std::nullopt},
    {"1e3", std::nullopt},
    {"1.5", std::nullopt},
    {"12a", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"+-1", std::nullopt},
    {" 5", std::nullopt},
    {"5 ", std::nullopt},
};

TEST(ParseNumber, TableOfTypedForms) {
  for (const NumberCase &c : kTable) {
    EXPECT_EQ(ParseNumber(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

std::optional<std::int32_t> Firmware(const std::string &token) {
  std::int32_t value = 0;
  if (!Parse_Number(token.c_str(), &value)) return std::nullopt;
  return value;
}

// Tokens never hold white space (the controller splits lines at it), so none is drawn here.
TEST(ParseNumber, AgreesWithTheFirmwareOnRandomTokens) {
  std::mt19937 random(20261218);
  const std::string alphabet = "+-0123456789xe.a";
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> digitsOnly(0, 1);
  for (int i = 0; i < 200000; ++i) {
    std::string token;
    const bool plain = digitsOnly(random) == 1; // half of them numbers, often near the bound
    for (std::size_t n = length(random); n > 0; --n) {
      const char c = alphabet[pick(random)];
      token.push_back(plain && (c < '0' || c > '9') ? '9' : c);
    }
    ASSERT_EQ(ParseNumber(token), Firmware(token)) << "\"" << token << "\"";
  }
}

} // namespace
