// The script language of `fq-sim --script`: lines to timed events, every line checked.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

#include "script.h"
#include "text.h" // fqclient::Words, fqclient::Printable

namespace sim {

namespace {

// Turns scenario text into a list of timed board inputs plus an end time. Each line is split into
// words, its time is checked against the line before, and the action word picks the code that
// appends events to the caller's script. A bad line is reported and parsing goes on, so one pass
// shows every bad line. The end time is settled by an end line or, failing that, after the last
// line from the latest event.
constexpr std::uint32_t kLargestId = 2147483647;

// A whole decimal number of at most 10 digits, no sign, in [low, high].
std::optional<std::uint32_t> Number(const std::string &token, std::uint32_t low,
                                    std::uint32_t high) {
  // Ten digits at most keep the value within 64 bits, so the conversion below cannot overflow; the
  // range check then makes the narrowing cast exact.
  if (token.empty() || token.size() > 10 ||
      token.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(token.data(), token.data() + token.size(), value);
  if (value < low || value > high) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// TEXT with its escapes replaced; nullopt on an unknown or cut-off escape.
std::optional<std::string> Unescape(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash at the very end gets '\0' here, which matches no escape and so is refused.
    const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
    if (kind == '\\' || kind == 'r' || kind == 'n' || kind == 't') {
      out += kind == 'r' ? '\r' : kind == 'n' ? '\n' : kind == 't' ? '\t' : '\\';
      ++i;
    } else if (kind == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
               HexDigit(text[i + 3]) >= 0) {
      // \x41 gives 4 * 16 + 1 = 65, the letter A; i then skips x and both digits.
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Call Line for each line in file order, then Finish once. The script is borrowed and must outlive
// the parser.
class Parser {
 public:
  Parser(const std::string &name, Script *script) : name_(name), script_(script) {}

  void Line(std::string text) {
    // Blank and comment lines count too, so reported numbers match the file.
    ++number_;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    text_ = text;
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') return;
    if (ended_) return Fail("nothing may follow the end line");
    Action(text.substr(first));
  }

  bool Finish() {
    if (!ok_) return false;
    std::uint64_t last = 0;
    // The last event stored need not be the latest: a keep-alive from 0 until 1000 followed by a
    // send at 100 ends the run at 2000 ms, not 1100.
    for (const sim::Event &e : script_->events)
      last = std::max(last, e.cycle);
    if (!ended_) script_->endCycle = last + kScriptDrainMs * kCyclesPerMs;
    return true;
  }

 private:
  void Fail(const std::string &why) {
    std::fprintf(stderr, "fq-sim: %s line %zu: %s: %s\n", name_.c_str(), number_, why.c_str(),
                 fqclient::Printable(text_).c_str());
    ok_ = false;
  }

  // "at MS ACTION ..." with the leading blanks gone.
  void Action(const std::string &line) {
    const std::vector<std::string> words = fqclient::Words(line);
    if (words.size() < 3 || words[0] != "at") return Fail("expected \"at MS ACTION\"");
    const std::optional<std::uint32_t> ms = Number(words[1], 0, kScriptLongestMs);
    if (!ms) return Fail("time must be whole milliseconds from 0 to 3600000");
    if (*ms < lastMs_)
      return Fail("time goes back (the line before is at " + std::to_string(lastMs_) + " ms)");
    // Equal times pass. The time is kept even if the action proves bad, so later lines are still
    // checked against it.
    lastMs_ = *ms;
    const std::uint64_t cycle = std::uint64_t{*ms} * kCyclesPerMs;
    const std::string &action = words[2];
    // Dispatched before the word count check, since the text may hold spaces.
    if (action == "send") return Send(line, cycle);
    if (action == "keep-alive") return KeepAlive(words, *ms);
    if (words.size() > 3) return Fail("nothing may follow \"" + action + "\"");
    if (action == "end") return End(cycle);
    const std::optional<ButtonWord> button = ButtonWord_Parse(action);
    if (!button) {
      return Fail("unknown action \"" + action +
                  "\" (send, press, release, bounce, keep-alive or end)");
    }
    for (sim::Event &e : ButtonWord_Events(*button, cycle))
      script_->events.push_back(std::move(e));
  }

  void Send(const std::string &line, std::uint64_t cycle) {
    // The words before the action are "at" and digits, so the first match is the action itself. In
    // "at 100 send HELLO" it is at 7 and the text starts at 12; with no text, a lone line feed is
    // sent.
    const std::size_t send = line.find("send");
    const std::string text = line.size() > send + 5 ? line.substr(send + 5) : std::string();
    const std::optional<std::string> bytes = Unescape(text);
    if (!bytes) return Fail("bad escape in the text (use \\\\, \\r, \\n, \\t or \\xNN)");
    script_->events.push_back({cycle, true, *bytes + '\n', 1});
  }

  void KeepAlive(const std::vector<std::string> &words, std::uint32_t fromMs) {
    if (words.size() != 6 || words[4] != "until")
      return Fail("expected \"at MS keep-alive ID until MS\"");
    const std::optional<std::uint32_t> id = Number(words[3], 1, kLargestId);
    if (!id) return Fail("the id must be from 1 to 2147483647");
    const std::optional<std::uint32_t> untilMs = Number(words[5], fromMs, kScriptLongestMs);
    if (!untilMs) return Fail("the keep-alive must end at or after its start, by 3600000 ms");
    const std::string keep = "KEEP " + std::to_string(*id) + '\n';
    // From 100 until 700 this sends at 100, 350 and 600. lastMs_ stays at the start, so later
    // lines may fall between renewals.
    for (std::uint32_t ms = fromMs; ms <= *untilMs; ms += kKeepAliveEveryMs)
      script_->events.push_back({std::uint64_t{ms} * kCyclesPerMs, true, keep, 1});
  }

  void End(std::uint64_t cycle) {
    // Set before the check, so lines after a refused end are reported as well.
    ended_ = true;
    for (const sim::Event &e : script_->events) {
      // Renewals and bounce edges can lie later than their own line; input exactly at the end is
      // allowed.
      if (e.cycle > cycle) return Fail("an earlier line has input after this end");
    }
    script_->endCycle = cycle;
  }

  std::string name_;
  Script *script_;
  std::string text_;
  std::size_t number_ = 0;
  std::uint32_t lastMs_ = 0;
  bool ended_ = false;
  bool ok_ = true;
};

} // namespace

bool Script_Parse(const std::string &name, const std::string &text, Script *script) {
  Parser parser(name, script);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    parser.Line(line);
  return parser.Finish();
}

} // namespace sim
