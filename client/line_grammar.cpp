// The controller's reading of a line, step by step as it does it: receiver, split, numbers,
// word and count, then the command's own tests in the controller's order.
#include "line_grammar.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "errors.h"
#include "numbers.h"

namespace fqclient {

namespace {

// Each count includes the id, so RUN's 5 is the id and the four values RequestOf reads by index; a
// changed count needs RequestOf changed with it. HELLO, STATUS and KEEP have no done word because
// JudgeCommand builds their verdicts itself.
constexpr std::array kRules{
    CommandRule{Command::Hello, "HELLO", 0, false, false, ""},
    CommandRule{Command::Status, "STATUS", 0, false, false, ""},
    CommandRule{Command::Keep, "KEEP", 1, false, false, ""},
    CommandRule{Command::Stop, "STOP", 1, false, false, "STOPPED"},
    CommandRule{Command::Run, "RUN", 5, false, true, "STARTED"},
    CommandRule{Command::Load, "LOAD", 5, false, true, "STARTED"},
    CommandRule{Command::Release, "RELEASE", 1, true, false, "RELEASED"},
    CommandRule{Command::Zero, "ZERO", 1, true, false, "REFERENCE_SET"},
    CommandRule{Command::Limit, "LIMIT", 2, true, false, "CONFIGURED"},
};

// The rule stays null here, so a caller must test the kind before it follows the pointer.
ParsedLine Refused(std::string cause) {
  return {ParsedLine::Kind::Refused, nullptr, {}, std::move(cause)};
}

std::string ByteName(unsigned char byte) {
  if (byte == '\t') return "a tab";
  if (byte == 0) return "a NUL byte";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return std::string("byte ") + text;
}

// What the receiver hands the interpreter: the line without carriage returns, or why it
// refused it (at its first bad byte).
std::optional<std::string> Receive(std::string_view bytes, std::string &cause) {
  std::string line;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Dropped before the length test, so carriage returns do not count towards the limit.
    if (byte == '\r') continue;
    // Tested before the length: a tab in 96th place is reported as a tab, not as an overlong line.
    if (byte < 0x20 || byte > 0x7E) {
      cause = ByteName(byte) + " is not allowed: only printable ASCII, words apart by spaces";
      return std::nullopt;
    }
    // The test runs before the character is added, so 95 characters pass and the 96th refuses the
    // line.
    if (line.size() == kMaxLineChars) {
      cause = "longer than " + std::to_string(kMaxLineChars) + " characters";
      return std::nullopt;
    }
    line.push_back(c);
  }
  return line;
}

// The words are views into the caller's text, which must outlive them. Runs of blanks yield no
// empty words: "  RUN  1 " gives "RUN" and "1".
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    // For the last word the search returns npos; the minimum turns that into the remaining length,
    // which remove_prefix needs.
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

std::string Numbers(std::size_t n) {
  if (n == 0) return "no numbers";
  return std::to_string(n) + (n == 1 ? " number" : " numbers");
}

// The answer itself is fixed, but whether it ends a motion depends on the state: only a moving
// controller has one to lose.
LineVerdict Bad(const Status &s, std::string cause) {
  return {"BAD_COMMAND", true, true, s.Moving(), std::move(cause)};
}

LineVerdict Done(const CommandRule &rule, bool endsMotion) {
  return {std::string(rule.doneWord), false, true, endsMotion, ""};
}

// Needs a parsed RUN or LOAD, whose five numbers ParseLine has already counted. "RUN 7 1 800 400
// 5000" gives a Run request of 1, 800, 400 and 5000; the id 7 stays behind in numbers[0].
MotionRequest RequestOf(const ParsedLine &p) {
  const std::vector<std::int32_t> &n = p.numbers;
  return {p.rule->command == Command::Load ? MotionKind::Load : MotionKind::Run, n[1], n[2], n[3],
          n[4]};
}

// The ranges of a start, checked before its id; the first value out of range, if any.
std::optional<std::string> OutOfRange(const MotionRequest &request) {
  try {
    ValidateMotion(request);
  } catch (const ArgumentError &e) {
    return e.what();
  }
  return std::nullopt;
}

// RUN and LOAD: the ranges, then as the motion's start judges it: stale, busy, travel.
LineVerdict JudgeStart(const ParsedLine &p, const Status &s) {
  const MotionRequest request = RequestOf(p);
  // The ranges come first, so a start that is both out of range and stale is judged BAD_COMMAND,
  // which ends a running motion; STALE_ID would leave it running.
  if (const std::optional<std::string> why = OutOfRange(request)) return Bad(s, *why);
  const auto id = static_cast<std::uint32_t>(p.numbers[0]);
  // An id equal to the last one is stale too: after 7, a second 7 is refused and 8 passes.
  // ParseLine has refused ids below 1, so the cast to unsigned cannot wrap.
  if (id <= s.last) {
    return {"STALE_ID", true, true, false,
            "id " + std::to_string(id) + " is not above the last one, " + std::to_string(s.last)};
  }
  if (s.Moving()) {
    return {"BUSY_OR_BUTTON", true, true, false,
            "motion " + std::to_string(s.motion) +
                " runs; a start waits for its end, and the id is used up"};
  }
  // Only a start further outwards is refused. At position 1000 with limit 1000, a positive
  // direction is refused while a negative one may leave the limit.
  const bool towards = (request.direction > 0 && s.position >= s.limit) ||
                       (request.direction < 0 && s.position <= -s.limit);
  if (towards) {
    return {"TRAVEL_LIMIT", true, true, false,
            "the position " + std::to_string(s.position) +
                " stands on the travel limit; a start towards it is refused"};
  }
  return Done(*p.rule, false);
}

// ZERO and LIMIT, once their id has passed: refused while moving, LIMIT within its range and
// around the present position.
std::optional<LineVerdict> RefusedSetting(const ParsedLine &p, const Status &s) {
  if (s.Moving()) {
    return Bad(s, std::string(p.rule->word) +
                      " is refused while a motion runs, and the refusal ends motion " +
                      std::to_string(s.motion));
  }
  // ZERO has no test beyond the motion; its only number is the id, so numbers[1] exists for LIMIT
  // alone.
  if (p.rule->command != Command::Limit) return std::nullopt;
  const std::int32_t n = p.numbers[1];
  if (!kLimitSteps.Contains(n)) return Bad(s, "the limit must be " + kLimitSteps.Text());
  // The bounds are inclusive: position 500 lies within a limit of 500 but outside 499.
  if (s.position > n || s.position < -n) {
    return Bad(s, "the position " + std::to_string(s.position) +
                      " lies outside the travel limit -" + std::to_string(n) + ".." +
                      std::to_string(n));
  }
  return std::nullopt;
}

LineVerdict JudgeCommand(const ParsedLine &p, const Status &s) {
  const CommandRule &rule = *p.rule;
  switch (rule.command) {
    case Command::Hello:
      // HELLO changes the reason word only when it ends a motion; otherwise the frame keeps the
      // word it had.
      return {s.Moving() ? "CONNECTED" : "", false, true, s.Moving(), ""};
    case Command::Status:
      return {"", false, true, false, ""};
    case Command::Keep:
      // The default verdict: no frame is owed and nothing changes, whatever the id.
      return {};
    case Command::Stop:
      // STOP skips the stale test, so an old id still stops the motion.
      return Done(rule, s.Moving());
    case Command::Run:
    case Command::Load:
      return JudgeStart(p, s);
    // RELEASE, ZERO and LIMIT go on to the stale test they share below.
    default:
      break;
  }
  const auto id = static_cast<std::uint32_t>(p.numbers[0]);
  if (id <= s.last) {
    return {"STALE_ID", true, true, false,
            "id " + std::to_string(id) + " is not above the last one, " + std::to_string(s.last)};
  }
  // Unlike ZERO and LIMIT, RELEASE is accepted during a motion and ends it.
  if (rule.command == Command::Release) return Done(rule, s.Moving());
  if (std::optional<LineVerdict> refused = RefusedSetting(p, s)) return *refused;
  return Done(rule, false);
}

} // namespace

std::span<const CommandRule> CommandRules() {
  return kRules;
}

std::vector<std::string_view> ControllerWords() {
  std::vector<std::string_view> words;
  for (const CommandRule &rule : kRules)
    words.push_back(rule.word);
  return words;
}

// Reads a line without looking at any state. The order of the tests decides which cause is
// reported when several apply, and the rule returned points into the static table, so it stays
// valid after the call.
ParsedLine ParseLine(std::string_view bytes) {
  std::string cause;
  const std::optional<std::string> line = Receive(bytes, cause);
  if (!line) return Refused(cause);
  const std::vector<std::string_view> words = Split(*line);
  if (words.empty()) return {};
  // The command word counts too, so seven words are a word and six numbers. RUN with six numbers
  // passes here and is refused by its count below.
  if (words.size() > kMostWords)
    return Refused("more than " + std::to_string(kMostWords) + " words");
  // The match is exact, so "run" is unknown. An unknown word is not refused yet, because a bad
  // number after it is reported first.
  const auto rule = std::ranges::find(kRules, words[0], &CommandRule::word);
  const bool known = rule != kRules.end();
  // HELLO and STATUS alone must return here, since the tests below refuse a line without numbers.
  if (known && words.size() == 1 && rule->numbers == 0)
    return {ParsedLine::Kind::Command, &*rule, {}, ""};
  ParsedLine parsed{ParsedLine::Kind::Command, known ? &*rule : nullptr, {}, ""};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::optional<std::int32_t> value = ParseNumber(words[i]);
    if (!value) return Refused("'" + std::string(words[i]) + "' is not a decimal number");
    parsed.numbers.push_back(*value);
  }
  // As the controller refuses it: a word alone or an id below 1, then the word and count.
  const std::string unknown = "unknown word '" + std::string(words[0]) + "'";
  const std::string count =
      known ? std::string(rule->word) + " takes " + Numbers(rule->numbers) : "";
  // "RUN" alone gives "RUN takes 5 numbers", "RUN 0" gives "ids are positive", and "JUMP 1" gets
  // as far as the unknown word.
  if (parsed.numbers.empty()) return Refused(known ? count : unknown);
  if (parsed.numbers[0] < 1) return Refused("ids are positive");
  if (!known) return Refused(unknown);
  if (parsed.numbers.size() != rule->numbers) return Refused(count);
  return parsed;
}

LineVerdict JudgeLine(std::string_view bytes, const Status &state) {
  const ParsedLine p = ParseLine(bytes);
  switch (p.kind) {
    case ParsedLine::Kind::Empty:
      return {};
    case ParsedLine::Kind::Refused:
      return Bad(state, p.cause);
    default:
      return JudgeCommand(p, state);
  }
}

std::optional<TypedMotion> ReadMotionLine(std::string_view line) {
  const ParsedLine p = ParseLine(line);
  // The kind is tested first because the rule is null for empty and refused lines.
  if (p.kind != ParsedLine::Kind::Command || !p.rule->startsMotion) return std::nullopt;
  const MotionRequest request = RequestOf(p);
  if (OutOfRange(request)) return std::nullopt;
  return TypedMotion{static_cast<std::uint32_t>(p.numbers[0]), request};
}

std::optional<std::uint32_t> ReadLineId(std::string_view line) {
  const ParsedLine p = ParseLine(line);
  // An empty list here means HELLO or STATUS, which carry no id.
  if (p.kind != ParsedLine::Kind::Command || p.numbers.empty()) return std::nullopt;
  if (p.rule->command == Command::Keep) return std::nullopt; // a renewal uses up nothing
  return static_cast<std::uint32_t>(p.numbers[0]);
}

} // namespace fqclient
