// The wire check's cases and report: the same on every build (see wire_check.h).
#include "wire_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "motor_mode.h" // MODE_RELEASED
#include "wire.h"       // Parse_Number, Line_Read, Frame_FormatStatus

namespace {

constexpr std::size_t kLineCharsMax = 95U; // the line receiver's limit
constexpr std::size_t kFrameBuffer = 320U; // the firmware's transmit buffer
constexpr std::uint32_t kDetailsMax = 10U; // mismatches shown in full, per kind
constexpr long kNumberMagnitudeMax = 2147483647L;

// xorshift32: the same sequence from the same seed on every build.
class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed) {}

  std::uint32_t Next() {
    state_ ^= state_ << 13U;
    state_ ^= state_ >> 17U;
    state_ ^= state_ << 5U;
    return state_;
  }
  std::uint32_t Below(std::uint32_t bound) { return Next() % bound; }
  bool Chance(std::uint32_t percent) { return Below(100U) < percent; }

 private:
  std::uint32_t state_;
};

// FNV-1a over the results of a run of cases, 64 bits.
class Digest {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      value_ ^= static_cast<unsigned char>(c);
      value_ *= 1099511628211ULL;
    }
  }
  void Add(std::uint32_t word) {
    const std::array<char, 4> bytes = {
        static_cast<char>(word & 0xFFU), static_cast<char>((word >> 8U) & 0xFFU),
        static_cast<char>((word >> 16U) & 0xFFU), static_cast<char>(word >> 24U)};
    Add(std::string_view{bytes.data(), bytes.size()});
  }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 14695981039346656037ULL;
};

// One line of the report, built piece by piece and written with its line feed.
class ReportLine {
 public:
  ReportLine &Text(std::string_view text) {
    for (const char c : text)
      Put(c);
    return *this;
  }
  ReportLine &Number(long value) {
    std::array<char, 24> digits{};
    const int length = std::snprintf(digits.data(), digits.size(), "%ld", value);
    return Text(std::string_view{digits.data(), static_cast<std::size_t>(length)});
  }
  // Each byte as two hex digits, so any byte can be shown; "-" for none.
  ReportLine &Hex(std::string_view bytes) {
    if (bytes.empty()) return Text("-");
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      Put("0123456789abcdef"[byte >> 4U]);
      Put("0123456789abcdef"[byte & 0xFU]);
    }
    return *this;
  }
  ReportLine &Hex64(std::uint64_t value) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0U; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((value >> (56U - 8U * i)) & 0xFFU);
    return Hex(std::string_view{bytes.data(), bytes.size()});
  }
  void WriteTo(WireCheck_Write write) {
    Put('\n');
    write(std::string_view{text_.data(), length_});
  }

 private:
  void Put(char c) {
    if (length_ < text_.size()) text_[length_++] = c;
  }
  std::array<char, 1024> text_{};
  std::size_t length_ = 0U;
};

// The tally of one run of cases: how many, how many ours accepted (numbers, lines whose
// numbers are all numbers, frames that fit), their digest, how many disagreed.
struct Tally {
  std::uint32_t cases = 0U;
  std::uint32_t accepted = 0U;
  std::uint32_t mismatches = 0U;
  Digest digest;
};

void WriteTally(WireCheck_Write write, std::string_view kind, const Tally &tally) {
  ReportLine()
      .Text(kind)
      .Text(" cases ")
      .Number(static_cast<long>(tally.cases))
      .Text(" accepted ")
      .Number(static_cast<long>(tally.accepted))
      .Text(" digest ")
      .Hex64(tally.digest.Value())
      .Text(" mismatches ")
      .Number(static_cast<long>(tally.mismatches))
      .WriteTo(write);
}

// Runs blocks of generated cases, each case by check(random, tally), and writes a tally line
// per block. Returns the mismatches.
template <typename CheckCase>
std::uint32_t CheckBlocks(WireCheck_Write write, std::string_view kind, std::uint32_t seed,
                          int blocks, CheckCase check) {
  constexpr int kCasesPerBlock = 5000;
  Random random(seed);
  std::uint32_t mismatches = 0U;
  for (int block = 0; block < blocks; ++block) {
    Tally tally;
    for (int i = 0; i < kCasesPerBlock; ++i)
      check(random, tally);
    WriteTally(write, kind, tally);
    mismatches += tally.mismatches;
  }
  return mismatches;
}

// ---------------------------------------------------------------------------------------
// Number tokens: Parse_Number against strtol with the bounds

// The number rule the C library's way, as the firmware applied it before it had a conversion
// of its own (bench/reference_wire.cpp still does): strtol's range error and end position,
// then bounds that make a 64-bit long refuse what a 32-bit long refuses. Written out here
// rather than shared, so the check depends on nothing it checks.
bool LibraryNumber(const char *token, std::int32_t *result) {
  if (token[0] == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(token, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  if (value > kNumberMagnitudeMax || value < -kNumberMagnitudeMax) return false;
  *result = static_cast<std::int32_t>(value);
  return true;
}

struct NumberAnswer {
  bool accepted;
  std::int32_t value;
  bool operator==(const NumberAnswer &) const = default;
};

NumberAnswer OurNumber(const char *token) {
  NumberAnswer answer{false, 0};
  answer.accepted = Parse_Number(token, &answer.value);
  return answer;
}

NumberAnswer TheLibrarysNumber(const char *token) {
  NumberAnswer answer{false, 0};
  answer.accepted = LibraryNumber(token, &answer.value);
  return answer;
}

ReportLine &AddAnswer(ReportLine &line, const NumberAnswer &answer) {
  return answer.accepted ? line.Number(answer.value) : line.Text("refused");
}

void WriteNumber(WireCheck_Write write, std::string_view label, const char *token,
                 const NumberAnswer &ours, const NumberAnswer &library) {
  ReportLine line;
  line.Text(label).Text(" ").Hex(token).Text(" ours ");
  AddAnswer(line, ours).Text(" library ");
  AddAnswer(line, library).WriteTo(write);
}

// Checks one token into the tally; a mismatch is written out in full, up to kDetailsMax.
void CheckNumber(WireCheck_Write write, Tally &tally, const char *token) {
  const NumberAnswer ours = OurNumber(token);
  const NumberAnswer library = TheLibrarysNumber(token);
  ++tally.cases;
  if (ours.accepted) ++tally.accepted;
  tally.digest.Add(ours.accepted ? 1U : 0U);
  tally.digest.Add(static_cast<std::uint32_t>(ours.value));
  if (ours == library) return;
  if (++tally.mismatches <= kDetailsMax)
    WriteNumber(write, "mismatch number", token, ours, library);
}

// Every boundary of the number rule, each written out with both answers.
constexpr const char *kBoundaryTokens[] = {
    "",
    "+",
    "-",
    " ",
    "0",
    "-0",
    "+0",
    "00000",
    "007",
    "-007",
    "2147483647",
    "+2147483647",
    "-2147483647",
    "2147483648",
    "-2147483648",
    "+2147483648",
    "2147483649",
    "-2147483649",
    "0002147483647",
    "-0002147483647",
    "-0002147483648",
    "4294967295",
    "4294967296",
    "-4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "99999999999999999999999",
    "-99999999999999999999999",
    "000000000000000000000000000002147483647",
    "000000000000000000000000000002147483648",
    "12a",
    "1.5",
    "0x10",
    "1e3",
    "+-1",
    "--1",
    "1-",
    "a1",
    " 5",
    "\t-5",
    "\n\v\f\r+5",
    "5 ",
    "- 5",
    "+ 5",
    "\x7f"
    "5",
    "5\x80",
    "\xff"
    "5",
    " ",
};

// Token bodies the generator builds on: around the 32-bit and 64-bit limits, and zero.
constexpr std::array<const char *, 12> kBodies = {
    "2147483646",
    "2147483647",
    "2147483648",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551615",
    "18446744073709551616",
    "0",
    "1",
    "",
};

constexpr std::array<const char *, 9> kSigns = {"", "", "", "-", "-", "+", "+-", "--", " "};

// A token of the kinds a host could send, and of some it could not: signs, leading zeros,
// digit runs of every length up to 25, and now and then any byte but NUL put anywhere.
std::size_t NextToken(Random &random, std::array<char, 64> &token) {
  std::size_t length = 0U;
  auto append = [&](std::string_view text) {
    for (const char c : text) {
      if (length + 1U < token.size()) token[length++] = c;
    }
  };
  append(kSigns[random.Below(kSigns.size())]);
  if (random.Chance(20)) {
    for (std::uint32_t zeros = 1U + random.Below(12U); zeros > 0U; --zeros)
      append("0");
  }
  if (random.Chance(30)) {
    append(kBodies[random.Below(kBodies.size())]);
  } else {
    for (std::uint32_t digits = 1U + random.Below(25U); digits > 0U; --digits) {
      const char digit = static_cast<char>('0' + random.Below(10U));
      append(std::string_view{&digit, 1U});
    }
  }
  if (random.Chance(15)) {
    const auto junk = static_cast<char>(1U + random.Below(255U));
    const std::size_t at = random.Below(static_cast<std::uint32_t>(length + 1U));
    if (at < length && random.Chance(50)) {
      token[at] = junk;
    } else if (length + 1U < token.size()) {
      std::memmove(&token[at + 1U], &token[at], length - at);
      token[at] = junk;
      ++length;
    }
  }
  token[length] = '\0';
  return length;
}

std::uint32_t CheckNumbers(WireCheck_Write write) {
  std::uint32_t mismatches = 0U;
  for (const char *token : kBoundaryTokens) {
    const NumberAnswer ours = OurNumber(token);
    const NumberAnswer library = TheLibrarysNumber(token);
    WriteNumber(write, "number", token, ours, library);
    if (!(ours == library)) ++mismatches;
  }

  // Every byte but NUL at every position of a few tokens, replacing a character or inserted.
  Tally bytes;
  for (const char *base : {"0", "-2147483647", "2147483647", "+007"}) {
    const std::size_t length = std::strlen(base);
    for (std::size_t at = 0U; at <= length; ++at) {
      for (unsigned byte = 1U; byte <= 0xFFU; ++byte) {
        std::array<char, 16> token{};
        std::memcpy(token.data(), base, at);
        token[at] = static_cast<char>(byte);
        std::memcpy(&token[at + 1U], base + at, length - at);
        CheckNumber(write, bytes, token.data());
        if (at == length) continue;
        std::memcpy(token.data(), base, length);
        token[length] = '\0';
        token[at] = static_cast<char>(byte);
        CheckNumber(write, bytes, token.data());
      }
    }
  }
  WriteTally(write, "number-bytes", bytes);
  mismatches += bytes.mismatches;

  return mismatches +
         CheckBlocks(write, "numbers", 20261218U, 20, [write](Random &random, Tally &tally) {
           std::array<char, 64> token{};
           NextToken(random, token);
           CheckNumber(write, tally, token.data());
         });
}

// ---------------------------------------------------------------------------------------
// Command lines: Line_Read against strtok and strtol

using LineText = std::array<char, kLineCharsMax + 1U>;

// What a line gives the interpreter: nothing (no token), a refusal (more than seven tokens,
// or a token after the first that is no number), or its word and numbers.
struct LineAnswer {
  std::size_t tokenCount = 0U;
  bool refused = false;
  std::array<char, kLineCharsMax + 1U> word{};
  std::array<std::int32_t, kLineTokensMax - 1U> values{};

  bool operator==(const LineAnswer &) const = default;
};

LineAnswer Refusal() {
  LineAnswer answer;
  answer.refused = true;
  return answer;
}

LineAnswer LibraryLine(const LineText &text) {
  LineText copy = text;
  LineAnswer answer;
  std::array<char *, kLineTokensMax> tokens{};
  char *token = std::strtok(copy.data(), " \t");
  while (token != nullptr && answer.tokenCount < kLineTokensMax) {
    tokens[answer.tokenCount++] = token;
    token = std::strtok(nullptr, " \t");
  }
  if (token != nullptr) return Refusal();
  if (answer.tokenCount == 0U) return answer;
  std::strncpy(answer.word.data(), tokens[0], answer.word.size() - 1U);
  for (std::size_t i = 1U; i < answer.tokenCount; ++i) {
    if (!LibraryNumber(tokens[i], &answer.values[i - 1U])) return Refusal();
  }
  return answer;
}

LineAnswer OurLine(const LineText &text) {
  LineText copy = text;
  LineTokens tokens{};
  Line_Read(copy.data(), &tokens);
  if (tokens.refused) return Refusal();
  LineAnswer answer;
  answer.tokenCount = tokens.count;
  if (tokens.count == 0U) return answer;
  std::memcpy(answer.word.data(), tokens.word,
              std::min(tokens.wordLength, answer.word.size() - 1U));
  for (std::size_t i = 1U; i < tokens.count && i < kLineTokensMax; ++i)
    answer.values[i - 1U] = tokens.values[i - 1U];
  return answer;
}

void AddLine(Digest &digest, const LineAnswer &answer) {
  digest.Add(static_cast<std::uint32_t>(answer.tokenCount));
  digest.Add(answer.refused ? 1U : 0U);
  digest.Add(std::string_view{answer.word.data()});
  for (const std::int32_t value : answer.values)
    digest.Add(static_cast<std::uint32_t>(value));
}

// Lines of every token count from 0 to past 8, with runs of spaces and tabs anywhere, words,
// and numbers like those of real commands or like NextToken's.
std::size_t NextLine(Random &random, LineText &text) {
  static constexpr std::string_view kWords[] = {"RUN", "LOAD", "KEEP", "STOP", "HELLO", "x"};
  static constexpr std::string_view kDelimiters[] = {" ", " ", " ", "  ", "\t", " \t "};
  std::size_t length = 0U;
  auto append = [&](std::string_view part) {
    for (const char c : part) {
      if (length < kLineCharsMax) text[length++] = c;
    }
  };
  if (random.Chance(20)) append(kDelimiters[random.Below(6U)]);
  append(kWords[random.Below(6U)]);
  for (std::uint32_t numbers = random.Below(10U); numbers > 0U; --numbers) {
    append(kDelimiters[random.Below(6U)]);
    std::array<char, 64> token{};
    if (random.Chance(60)) {
      const int written = std::snprintf(
          token.data(), token.size(), "%ld",
          static_cast<long>(static_cast<std::int32_t>(random.Next())) >> random.Below(31U));
      append(std::string_view{token.data(), static_cast<std::size_t>(written)});
    } else {
      append(std::string_view{token.data(), NextToken(random, token)});
    }
  }
  if (random.Chance(20)) append(kDelimiters[random.Below(6U)]);
  text[length] = '\0';
  return length;
}

void WriteLine(WireCheck_Write write, std::string_view label, const LineText &text,
               const LineAnswer &answer) {
  ReportLine line;
  line.Text(label).Text(" ").Hex(text.data()).Text(" tokens ");
  line.Number(static_cast<long>(answer.tokenCount)).Text(answer.refused ? " refused" : " values");
  for (const std::int32_t value : answer.values)
    line.Text(" ").Number(value);
  line.WriteTo(write);
}

void CheckLine(WireCheck_Write write, Random &random, Tally &tally) {
  LineText text{};
  NextLine(random, text);
  const LineAnswer library = LibraryLine(text);
  const LineAnswer ours = OurLine(text);
  ++tally.cases;
  if (!ours.refused) ++tally.accepted;
  AddLine(tally.digest, ours);
  if (ours == library) return;
  if (++tally.mismatches > kDetailsMax) return;
  WriteLine(write, "mismatch line, library", text, library);
  WriteLine(write, "mismatch line, ours", text, ours);
}

std::uint32_t CheckLines(WireCheck_Write write) {
  return CheckBlocks(write, "lines", 95U, 8,
                     [write](Random &random, Tally &tally) { CheckLine(write, random, tally); });
}

// ---------------------------------------------------------------------------------------
// Status frames: Frame_FormatStatus against snprintf

constexpr std::array<const char *, 16> kReasons = {
    "BOOT",          "RELEASED",      "STALE_ID",    "BUSY_OR_BUTTON", "TRAVEL_LIMIT", "STARTED",
    "LEASE_EXPIRED", "TIME_LIMIT",    "PULSE_LIMIT", "BUTTON_STOP",    "BAD_COMMAND",  "CONNECTED",
    "STOPPED",       "REFERENCE_SET", "CONFIGURED",  "SERIAL_ERROR"};

constexpr std::array<std::uint32_t, 14> kEdges = {
    0U,     1U,         9U,          10U,         99U,         100U,        9999U,
    10000U, 999999999U, 1000000000U, 2147483647U, 2147483648U, 4294967294U, 4294967295U};

std::uint32_t NextUnsigned(Random &random) {
  return random.Below(4U) != 0U ? random.Next() >> random.Below(32U)
                                : kEdges[random.Below(kEdges.size())];
}

std::int32_t NextSigned(Random &random) {
  const std::uint32_t magnitude = NextUnsigned(random);
  return static_cast<std::int32_t>(random.Chance(50) ? magnitude : 0U - magnitude);
}

std::size_t LibraryFrame(char *buffer, std::size_t size, const StatusValues &v) {
  static constexpr std::array<const char *, 4> kModes = {"RELEASED", "HOLD", "JOG", "LOAD"};
  const int length = std::snprintf(
      buffer, size,
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"%s\",\"position\":%ld,\"origin\":%ld,"
      "\"limit\":%ld,\"rate\":%lu,\"current\":%lu,\"remaining\":%lu,\"motion\":%lu,"
      "\"last\":%lu,\"reason\":\"%.*s\"}\n",
      v.mode < kModes.size() ? kModes[v.mode] : kModes[0], static_cast<long>(v.position),
      static_cast<long>(v.origin), static_cast<long>(v.limit), static_cast<unsigned long>(v.rateHz),
      static_cast<unsigned long>(v.currentHz), static_cast<unsigned long>(v.remaining),
      static_cast<unsigned long>(v.motionId), static_cast<unsigned long>(v.lastId),
      static_cast<int>(v.reason.size()), v.reason.data());
  return length > 0 && static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length)
                                                               : 0U;
}

// The pieces one after another, as the transmitter sends them.
std::size_t Gather(FramePieces pieces, std::array<char, kFrameBuffer> &out) {
  std::size_t length = 0U;
  for (const std::string_view piece : pieces) {
    const std::size_t room = out.size() - 1U - length;
    const std::size_t taken = piece.size() < room ? piece.size() : room;
    if (taken == 0U) continue; // the frame's end has no text, not even a place for one
    std::memcpy(&out[length], piece.data(), taken);
    length += taken;
  }
  out[length] = '\0';
  return length;
}

// Frames are written one after another into the same text, as the firmware writes them, each
// value changing or staying from one frame to the next: the pieces of a value that stayed are
// not written again, and each frame must still show all of its own values.
void CheckFrame(WireCheck_Write write, Random &random, Tally &tally, StatusText &text,
                StatusValues &values) {
  auto change = [&random](auto &field, auto value) {
    if (random.Chance(60)) field = value;
  };
  change(values.mode, static_cast<std::uint8_t>(random.Below(6U)));
  change(values.position, NextSigned(random));
  change(values.origin, NextSigned(random));
  change(values.limit, NextSigned(random));
  change(values.rateHz, NextUnsigned(random));
  change(values.currentHz, NextUnsigned(random));
  change(values.remaining, NextUnsigned(random));
  change(values.motionId, NextUnsigned(random));
  change(values.lastId, NextUnsigned(random));
  change(values.reason, std::string_view{kReasons[random.Below(kReasons.size())]});
  std::array<char, kFrameBuffer> ours{};
  std::array<char, kFrameBuffer> library{};
  const std::size_t ourLength = Gather(Frame_FormatStatus(text, values), ours);
  const std::size_t libraryLength = LibraryFrame(library.data(), library.size(), values);
  ++tally.cases;
  if (ourLength != 0U) ++tally.accepted;
  tally.digest.Add(static_cast<std::uint32_t>(ourLength));
  tally.digest.Add(std::string_view{ours.data(), ourLength});
  if (ourLength == libraryLength && std::memcmp(ours.data(), library.data(), ourLength) == 0)
    return;
  if (++tally.mismatches > kDetailsMax) return;
  ReportLine().Text("mismatch frame, library ").Text(library.data()).WriteTo(write);
  ReportLine().Text("mismatch frame, ours ").Text(ours.data()).WriteTo(write);
}

std::uint32_t CheckFrames(WireCheck_Write write) {
  StatusText text{};
  StatusValues values{MODE_RELEASED, 0, 0, 2000, 0U, 0U, 0U, 0U, 0U, kReasons[0]};
  return CheckBlocks(write, "frames", 239U, 8, [&](Random &random, Tally &tally) {
    CheckFrame(write, random, tally, text, values);
  });
}

} // namespace

std::uint32_t WireCheck_Run(WireCheck_Write write) {
  ReportLine().Text("wire check 1").WriteTo(write);
  const std::uint32_t mismatches = CheckNumbers(write) + CheckLines(write) + CheckFrames(write);
  ReportLine().Text("mismatches ").Number(static_cast<long>(mismatches)).WriteTo(write);
  ReportLine().Text("end").WriteTo(write);
  return mismatches;
}
