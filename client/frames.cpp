// Parsing the hello and status frames with nlohmann-json, and the words they carry.
#include "frames.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "commands.h"
#include "errors.h"

namespace fqclient {

namespace {

using nlohmann::json;

// What the controller can report: positions and origins stay within the widest travel limit,
// the rate within RUN's, the pulses left within a step budget, ids within the wire's.
constexpr Range kPositionRange{-kLimitSteps.high, kLimitSteps.high};
constexpr Range kRateRange{0, kRunRateHz.high};
constexpr Range kRemainingRange{0, kSteps.high};
constexpr Range kIdRange{0, kMaxId};

bool IsPrintable(char c) {
  return c >= 0x20 && c < 0x7F;
}

struct Word {
  std::string_view word;
  std::string_view meaning;
};

constexpr std::array<Word, 16> kReasons{{
    {"BOOT", "controller started"},
    {"RELEASED", "driver released"},
    {"STALE_ID", "id not above the last one used"},
    {"BUSY_OR_BUTTON", "the stop button is held, or a motion runs"},
    {"TRAVEL_LIMIT", "travel limit reached"},
    {"STARTED", "motion started"},
    {"LEASE_EXPIRED", "lease lapsed: no KEEP within 750 ms"},
    {"TIME_LIMIT", "time budget used up"},
    {"PULSE_LIMIT", "step budget used up"},
    {"BUTTON_STOP", "stopped by the stop button"},
    {"BAD_COMMAND", "line malformed or not allowed now"},
    {"CONNECTED", "motion ended by HELLO"},
    {"STOPPED", "stopped by STOP"},
    {"REFERENCE_SET", "origin set"},
    {"CONFIGURED", "travel limit set"},
    {"SERIAL_ERROR", "motion ended by a receive error"},
}};

constexpr std::array<std::pair<Mode, Word>, 4> kModes{{
    {Mode::Released, {"RELEASED", "driver off"}},
    {Mode::Hold, {"HOLD", "driver on, holding"}},
    {Mode::Jog, {"JOG", "running (RUN)"}},
    {Mode::Load, {"LOAD", "running (LOAD)"}},
}};

const std::set<std::string> kHelloKeys{"type", "protocol", "firmware"};
const std::set<std::string> kStatusKeys{"type",      "protocol", "mode", "position",
                                        "origin",    "limit",    "rate", "current",
                                        "remaining", "motion",   "last", "reason"};

// Reads one line as a flat JSON object, refusing repeated keys (which the library would
// otherwise silently resolve to the last one).
json ParseObject(const std::string &line) {
  std::set<std::string> seen;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json &parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed).second) {
      repeated = true;
    }
    return true;
  };
  json object = json::parse(line, watch, false);
  if (object.is_discarded()) throw ProtocolError("not valid JSON", line);
  if (!object.is_object()) throw ProtocolError("not a JSON object", line);
  if (repeated) throw ProtocolError("a key appears twice", line);
  return object;
}

void RequireKeys(const json &object, const std::set<std::string> &keys, const std::string &line) {
  for (const auto &[key, value] : object.items()) {
    if (keys.count(key) == 0) throw ProtocolError("unknown key \"" + key + "\"", line);
  }
  for (const std::string &key : keys) {
    if (!object.contains(key)) throw ProtocolError("missing key \"" + key + "\"", line);
  }
}

std::string Text(const json &object, const char *key, const std::string &line) {
  const json &value = object.at(key);
  if (!value.is_string()) throw ProtocolError(std::string("\"") + key + "\" is not a string", line);
  return value.get<std::string>();
}

// An integer within the range the controller can report; floats, strings and values outside
// it are refused.
std::int64_t Integer(const json &object, const char *key, const Range &range,
                     const std::string &line) {
  const json &value = object.at(key);
  const std::string name = std::string("\"") + key + "\"";
  if (!value.is_number_integer()) throw ProtocolError(name + " is not an integer", line);
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(range.high) &&
                              range.Contains(static_cast<std::int64_t>(value.get<std::uint64_t>()))
                        : range.Contains(value.get<std::int64_t>());
  if (!fits) throw ProtocolError(name + " is out of range", line);
  return value.get<std::int64_t>();
}

// The controller writes printable ASCII only and never "-0", which the JSON parser would
// read as 0: both are checked on the text as received.
void CheckText(const std::string &line) {
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!IsPrintable(c)) throw ProtocolError("not printable ASCII", line);
    if (escaped) {
      escaped = false;
    } else if (inString) {
      escaped = c == '\\';
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '0') {
      throw ProtocolError("\"-0\" is not a number the controller writes", line);
    }
  }
}

Hello HelloFrom(const json &object, const std::string &line) {
  RequireKeys(object, kHelloKeys, line);
  Hello hello;
  hello.protocol = kProtocolVersion;
  hello.firmware = Text(object, "firmware", line);
  if (hello.firmware.empty() ||
      !std::all_of(hello.firmware.begin(), hello.firmware.end(), IsPrintable)) {
    throw ProtocolError("the firmware word is not printable ASCII", line);
  }
  return hello;
}

// What holds in every frame the controller formats: a motion runs exactly when the mode says
// so, under an id it has consumed, at a rate in use between 1 and the rate asked for.
void CheckConsistent(const Status &s, const std::string &line) {
  const bool fine = s.Moving() ? s.motion >= 1 && s.motion <= s.last && s.current >= 1 &&
                                     s.current <= s.rate &&
                                     (s.mode != Mode::Load || s.rate <= kLoadRateHz.high)
                               : s.motion == 0 && s.rate == 0 && s.current == 0;
  if (!fine) throw ProtocolError("the motion's values do not fit its mode", line);
  if (s.position < -s.limit || s.position > s.limit) {
    throw ProtocolError("\"position\" is outside the travel limit", line);
  }
}

Status StatusFrom(const json &object, const std::string &line) {
  RequireKeys(object, kStatusKeys, line);
  Status s;
  const std::optional<Mode> mode = ModeFromName(Text(object, "mode", line));
  if (!mode) throw ProtocolError("unknown mode", line);
  s.mode = *mode;
  const auto i32 = [&](const char *key, const Range &range) {
    return static_cast<std::int32_t>(Integer(object, key, range, line));
  };
  const auto u32 = [&](const char *key, const Range &range) {
    return static_cast<std::uint32_t>(Integer(object, key, range, line));
  };
  s.position = i32("position", kPositionRange);
  s.origin = i32("origin", kPositionRange);
  s.limit = i32("limit", kLimitSteps);
  s.rate = u32("rate", kRateRange);
  s.current = u32("current", kRateRange);
  s.remaining = u32("remaining", kRemainingRange);
  s.motion = u32("motion", kIdRange);
  s.last = u32("last", kIdRange);
  s.reason = Text(object, "reason", line);
  if (!IsReasonWord(s.reason)) throw ProtocolError("unknown reason word", line);
  CheckConsistent(s, line);
  return s;
}

} // namespace

Frame ParseFrame(std::string_view text) {
  const std::string line(text);
  CheckText(line);
  const json object = ParseObject(line);
  if (!object.contains("type")) throw ProtocolError("missing key \"type\"", line);
  const std::string type = Text(object, "type", line);
  if (type != "hello" && type != "status") throw ProtocolError("unknown frame type", line);
  if (!object.contains("protocol")) throw ProtocolError("missing key \"protocol\"", line);
  if (!object.at("protocol").is_number_integer() || object.at("protocol") != kProtocolVersion) {
    throw ProtocolError("protocol version is not " + std::to_string(kProtocolVersion), line);
  }
  if (type == "hello") return HelloFrom(object, line);
  return StatusFrom(object, line);
}

std::string_view ModeName(Mode mode) {
  for (const auto &[m, word] : kModes) {
    if (m == mode) return word.word;
  }
  return "RELEASED";
}

std::optional<Mode> ModeFromName(std::string_view name) {
  for (const auto &[m, word] : kModes) {
    if (word.word == name) return m;
  }
  return std::nullopt;
}

std::string_view ModeMeaning(Mode mode) {
  for (const auto &[m, word] : kModes) {
    if (m == mode) return word.meaning;
  }
  return "";
}

bool IsReasonWord(std::string_view word) {
  return !ReasonMeaning(word).empty();
}

std::vector<std::string_view> ReasonWords() {
  std::vector<std::string_view> words;
  for (const Word &reason : kReasons)
    words.push_back(reason.word);
  return words;
}

std::string_view ReasonMeaning(std::string_view word) {
  for (const Word &reason : kReasons) {
    if (reason.word == word) return reason.meaning;
  }
  return "";
}

} // namespace fqclient
