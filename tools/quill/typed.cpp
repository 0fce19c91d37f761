// Judging a typed line as the controller will: the first rule it breaks.
#include "typed.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "numbers.h"

namespace quilltool {

namespace {

struct Grammar {
  std::string_view word;
  std::size_t numbers; // how many numbers follow the word
  bool consumesId;     // refused STALE_ID unless its id is above "last"
};

// Where a word takes numbers, the first is an id. KEEP and STOP skip the staleness test, so they
// may name an id at or below the last one.
constexpr std::array kGrammar{
    Grammar{"HELLO", 0, false},  Grammar{"STATUS", 0, false}, Grammar{"KEEP", 1, false},
    Grammar{"STOP", 1, false},   Grammar{"RUN", 5, true},     Grammar{"LOAD", 5, true},
    Grammar{"RELEASE", 1, true}, Grammar{"ZERO", 1, true},    Grammar{"LIMIT", 2, true},
};

// Only spaces separate, and runs of them yield no empty tokens; a tab stays inside its token. The
// views point into line, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> tokens;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    tokens.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return tokens;
}

TypedVerdict Bad(std::string cause) {
  return {"BAD_COMMAND", std::move(cause)};
}

// Ranges and state that make the controller refuse a well-formed line "BAD_COMMAND".
std::optional<TypedVerdict> BadValues(std::string_view word, const std::vector<std::int32_t> &n,
                                      const fqclient::Status &s) {
  // Needs at least one number; the caller has already matched the count to the word, so the
  // indexes below exist.
  if (n[0] < 1) return Bad("ids are positive");
  if (word == "RUN" || word == "LOAD") {
    try {
      fqclient::ValidateMotion(
          {word == "LOAD" ? fqclient::MotionKind::Load : fqclient::MotionKind::Run, n[1], n[2],
           n[3], n[4]});
    } catch (const fqclient::ArgumentError &e) {
      return Bad(e.what());
    }
  }
  // RUN and LOAD are left out here: during a motion they get BUSY_OR_BUTTON from StartVerdict
  // instead.
  if ((word == "ZERO" || word == "LIMIT") && s.Moving()) {
    return Bad(std::string(word) + " is refused while a motion runs, and the refusal ends motion " +
               std::to_string(s.motion));
  }
  if (word == "LIMIT") {
    if (!fqclient::kLimitSteps.Contains(n[1])) return Bad("the limit must be 1..20000");
    // Standing exactly on the new limit is allowed: with 500, positions 500 and -500 pass and 501
    // is refused. The range test above comes first, so n[1] is positive and its negation cannot
    // overflow.
    if (s.position > n[1] || s.position < -n[1]) {
      return Bad("the position " + std::to_string(s.position) + " lies outside the travel limit -" +
                 std::to_string(n[1]) + ".." + std::to_string(n[1]));
    }
  }
  return std::nullopt;
}

// The refusals of a start that is well formed and fresh.
TypedVerdict StartVerdict(const std::vector<std::int32_t> &n, const fqclient::Status &s) {
  // Tested before the travel limit, so a start that breaks both rules is reported as busy.
  if (s.Moving()) {
    return {"BUSY_OR_BUTTON", "motion " + std::to_string(s.motion) +
                                  " runs; a start waits for its end, and the id is used up"};
  }
  // The sign of n[1] gives the direction, and just the present position counts. With limit 500 at
  // position 500, 10 is refused and -10 passes; at 499, 10 passes too.
  const bool towards = (n[1] > 0 && s.position >= s.limit) || (n[1] < 0 && s.position <= -s.limit);
  if (towards) {
    return {"TRAVEL_LIMIT", "the position " + std::to_string(s.position) +
                                " stands on the travel limit; a start towards it is refused"};
  }
  return {};
}

} // namespace

std::vector<std::string_view> ControllerWords() {
  std::vector<std::string_view> words;
  for (const Grammar &rule : kGrammar)
    words.push_back(rule.word);
  return words;
}

// The tests run in a fixed order and the first that fails names the verdict: word, count, number
// format, values, staleness, then the state for a start. An empty verdict means no rule was
// broken, as for a blank line.
TypedVerdict JudgeTypedLine(std::string_view line, const fqclient::Status &s) {
  const std::vector<std::string_view> tokens = Split(line);
  if (tokens.empty()) return {};
  const auto rule = std::ranges::find(kGrammar, tokens[0], &Grammar::word);
  if (rule == kGrammar.end()) return Bad("unknown word '" + std::string(tokens[0]) + "'");
  if (tokens.size() != rule->numbers + 1) {
    return Bad(std::string(rule->word) + " takes " + std::to_string(rule->numbers) +
               (rule->numbers == 1 ? " number" : " numbers"));
  }
  std::vector<std::int32_t> n;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::optional<std::int32_t> value = fqclient::ParseNumber(tokens[i]);
    if (!value) return Bad("'" + std::string(tokens[i]) + "' is not a decimal number");
    n.push_back(*value);
  }
  // HELLO and STATUS end here, before BadValues would read n[0].
  if (n.empty()) return {};
  if (std::optional<TypedVerdict> bad = BadValues(rule->word, n, s)) return *bad;
  // BadValues has refused ids below 1, so the cast keeps the value. An equal id is stale: after 7,
  // 7 is refused and 8 passes.
  if (rule->consumesId && static_cast<std::uint32_t>(n[0]) <= s.last) {
    return {"STALE_ID",
            "id " + std::to_string(n[0]) + " is not above the last one, " + std::to_string(s.last)};
  }
  if (rule->word == "RUN" || rule->word == "LOAD") return StartVerdict(n, s);
  return {};
}

} // namespace quilltool
