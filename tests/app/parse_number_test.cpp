// Number tokens of the command interpreter: the accepted forms, and equality with a 32-bit model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "wire.h" // Parse_Number

namespace {

constexpr std::int32_t kUntouched = 0x5EED5EED;

// Parse_Number's answer as an optional; also checks that a refusal leaves the result alone.
std::optional<std::int32_t> Parse(const std::string &token) {
  std::int32_t result = kUntouched;
  if (Parse_Number(token.c_str(), &result)) return result;
  EXPECT_EQ(result, kUntouched) << "refused token \"" << token << "\" wrote its result";
  return std::nullopt;
}

// strtol as it behaves where long is 32 bits: optional sign, decimal digits, the value
// clamped to the 32-bit range with a range error, the stop position after the last digit
// (or the start when there is no digit). Tokens never hold white space, so none is skipped.
struct Strtol32 {
  std::int32_t value;
  bool rangeError;
  std::size_t stop;
};

Strtol32 Strtol32Model(const std::string &text) {
  std::size_t i = 0U;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  // The magnitude is capped just past the 32-bit range; beyond that only "too big" matters.
  constexpr std::uint64_t kCap = 0x100000000ULL;
  std::uint64_t magnitude = 0U;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    magnitude = std::min(magnitude * 10U + static_cast<std::uint64_t>(text[i] - '0'), kCap);
    ++i;
  }
  if (i == firstDigit) return {0, false, 0U};
  if (!negative) {
    if (magnitude > 0x7FFFFFFFU) return {INT32_MAX, true, i};
    return {static_cast<std::int32_t>(magnitude), false, i};
  }
  if (magnitude > 0x80000000U) return {INT32_MIN, true, i};
  if (magnitude == 0x80000000U) return {INT32_MIN, false, i};
  return {-static_cast<std::int32_t>(magnitude), false, i};
}

// The number rule on the board: empty refused; range error, trailing text or no digits
// refused; -2147483648 refused; anything else accepted.
std::optional<std::int32_t> Board32Rule(const std::string &token) {
  if (token.empty()) return std::nullopt;
  const Strtol32 converted = Strtol32Model(token);
  if (converted.rangeError || converted.stop != token.size()) return std::nullopt;
  if (converted.value == INT32_MIN) return std::nullopt;
  return converted.value;
}

struct TableCase {
  const char *token;
  std::optional<std::int32_t> expected;
};

const TableCase kTable[] = {
    {"42", 42},
    {"+1", 1},
    {"-1", -1},
    {"007", 7},
    {"-0", 0},
    {"+0", 0},
    {"0", 0},
    {"2147483647", 2147483647},
    {"-2147483647", -2147483647},
    {"+0002147483647", 2147483647},
    {"2147483648", std::nullopt},
    {"-2147483648", std::nullopt},
    {"-0002147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"4294967296", std::nullopt},
    {"-4294967296", std::nullopt},
    {"9223372036854775807", std::nullopt},
    {"-9223372036854775808", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"-99999999999999999999999", std::nullopt},
    {"12a", std::nullopt},
    {"1.5", std::nullopt},
    {"0x10", std::nullopt},
    {"1e3", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"", std::nullopt},
    {"+-1", std::nullopt},
    {"--1", std::nullopt},
    {"1-", std::nullopt},
    {"a1", std::nullopt},
};

TEST(ParseNumber, TableOfForms) {
  for (const TableCase &c : kTable) {
    EXPECT_EQ(Parse(c.token), c.expected) << "token \"" << c.token << "\"";
  }
}

// The model itself must agree with the table, or the bulk comparison below proves nothing.
TEST(ParseNumber, ReferenceModelAgreesWithTable) {
  for (const TableCase &c : kTable) {
    EXPECT_EQ(Board32Rule(c.token), c.expected) << "token \"" << c.token << "\"";
  }
}

// Tokens of the kinds a host could send: digit runs of every length around the 32-bit and
// 64-bit limits, leading zeros, signs, and printable junk in any position.
class TokenGenerator {
 public:
  explicit TokenGenerator(std::uint32_t seed) : random_(seed) {}

  std::string Next() {
    std::string token = Sign() + Zeros() + Body();
    if (Chance(15)) Corrupt(token);
    return token;
  }

 private:
  bool Chance(int percent) { return Pick(0, 99) < percent; }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string Sign() {
    switch (Pick(0, 9)) {
      case 0:
      case 1:
      case 2:
        return "-";
      case 3:
      case 4:
        return "+";
      case 5:
        return Chance(50) ? "+-" : "--";
      default:
        return "";
    }
  }

  std::string Zeros() {
    return Chance(20) ? std::string(static_cast<std::size_t>(Pick(1, 12)), '0') : "";
  }

  std::string Body() {
    static const char *const kBoundaries[] = {"2147483646",
                                              "2147483647",
                                              "2147483648",
                                              "2147483649",
                                              "4294967295",
                                              "4294967296",
                                              "9223372036854775806",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "18446744073709551615",
                                              "18446744073709551616",
                                              "0",
                                              ""};
    if (Chance(25)) return kBoundaries[Pick(0, 12)];
    if (Chance(30)) return std::to_string(Near(2147483647LL));
    std::string digits;
    const int length = Pick(1, 25);
    for (int i = 0; i < length; ++i)
      digits.push_back(static_cast<char>('0' + Pick(0, 9)));
    return digits;
  }

  long long Near(long long centre) { return centre + Pick(-1000, 1000); }

  // Inserts or overwrites one printable character (never a space, which ends a token).
  void Corrupt(std::string &token) {
    const auto junk = static_cast<char>(Pick(0x21, 0x7E));
    const auto at = static_cast<std::size_t>(Pick(0, static_cast<int>(token.size())));
    if (at < token.size() && Chance(50)) {
      token[at] = junk;
    } else {
      token.insert(at, 1U, junk);
    }
  }

  std::mt19937 random_;
};

// On the 64-bit host strtol's long holds values a 32-bit long cannot; the explicit bounds
// must make every answer, value included, equal the board's.
TEST(ParseNumber, HostMatchesBoardRuleOnGeneratedTokens) {
  TokenGenerator generator(20261218U);
  int accepted = 0;
  int mismatches = 0;
  for (int i = 0; i < 400000; ++i) {
    const std::string token = generator.Next();
    const std::optional<std::int32_t> expected = Board32Rule(token);
    const std::optional<std::int32_t> actual = Parse(token);
    if (actual != expected && ++mismatches <= 20) {
      ADD_FAILURE() << "token \"" << token << "\": expected "
                    << (expected ? std::to_string(*expected) : "refusal") << ", got "
                    << (actual ? std::to_string(*actual) : "refusal");
    }
    if (expected) ++accepted;
  }
  EXPECT_EQ(mismatches, 0);
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(accepted, 80000);
  EXPECT_LT(accepted, 320000);
}

// Every value near both ends of the accepted range, written plainly and with padding.
TEST(ParseNumber, EveryValueNearTheLimits) {
  for (long long v = 2147483647LL - 2000; v <= 2147483647LL + 2000; ++v) {
    for (const long long signedValue : {v, -v}) {
      const std::string plain = std::to_string(signedValue);
      const bool inRange = signedValue >= -2147483647LL && signedValue <= 2147483647LL;
      const std::optional<std::int32_t> expected =
          inRange ? std::optional<std::int32_t>(static_cast<std::int32_t>(signedValue))
                  : std::nullopt;
      ASSERT_EQ(Parse(plain), expected) << plain;
      const std::string padded = (signedValue < 0 ? "-000" : "+000") + std::to_string(v);
      ASSERT_EQ(Parse(padded), expected) << padded;
    }
  }
}

} // namespace
