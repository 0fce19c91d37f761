// Parsing the hello and status frames with nlohmann-json, and the words they carry.
#include "frames.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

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

constexpr std::array<std::pair<Mode, Word>, 4> kModes{{
    {Mode::Released, {"RELEASED", "driver off"}},
    {Mode::Hold, {"HOLD", "driver on, holding"}},
    {Mode::Jog, {"JOG", "running (RUN)"}},
    {Mode::Load, {"LOAD", "running (LOAD)"}},
}};

// One line read as a JSON object, with its keys in the order they came; repeated keys are
// refused (the library would otherwise silently keep the last one).
struct Parsed {
  json object;
  std::vector<std::string> keys;
};

Parsed ParseObject(const std::string &line) {
  std::vector<std::string> keys;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json &parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      const std::string key = parsed;
      repeated = repeated || std::find(keys.begin(), keys.end(), key) != keys.end();
      keys.push_back(key);
    }
    return true;
  };
  json object = json::parse(line, watch, false);
  if (object.is_discarded()) throw ProtocolError("not valid JSON", line);
  if (!object.is_object()) throw ProtocolError("not a JSON object", line);
  if (repeated) throw ProtocolError("a key appears twice", line);
  return {std::move(object), std::move(keys)};
}

// Exactly these keys, in this order.
template <std::size_t N>
void RequireKeys(const Parsed &parsed, const std::array<std::string_view, N> &keys,
                 const std::string &line) {
  for (const std::string &key : parsed.keys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw ProtocolError("unknown key \"" + key + "\"", line);
    }
  }
  for (const std::string_view key : keys) {
    if (std::find(parsed.keys.begin(), parsed.keys.end(), key) == parsed.keys.end()) {
      throw ProtocolError("missing key \"" + std::string(key) + "\"", line);
    }
  }
  if (!std::equal(keys.begin(), keys.end(), parsed.keys.begin())) {
    throw ProtocolError("the keys are not in the controller's order", line);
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

Hello HelloFrom(const Parsed &parsed, const std::string &line) {
  RequireKeys(parsed, kHelloKeys, line);
  const json &object = parsed.object;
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

Status StatusFrom(const Parsed &parsed, const std::string &line) {
  RequireKeys(parsed, kStatusKeys, line);
  const json &object = parsed.object;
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
  // The line comes without its line feed, which the longest frame counts.
  if (line.size() + 1 > kLongestFrameBytes) throw ProtocolError("longer than any frame", line);
  CheckText(line);
  const Parsed parsed = ParseObject(line);
  const json &object = parsed.object;
  if (!object.contains("type")) throw ProtocolError("missing key \"type\"", line);
  const std::string type = Text(object, "type", line);
  if (type != "hello" && type != "status") throw ProtocolError("unknown frame type", line);
  if (!object.contains("protocol")) throw ProtocolError("missing key \"protocol\"", line);
  if (!object.at("protocol").is_number_integer() || object.at("protocol") != kProtocolVersion) {
    throw ProtocolError("protocol version is not " + std::to_string(kProtocolVersion), line);
  }
  if (type == "hello") return HelloFrom(parsed, line);
  return StatusFrom(parsed, line);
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

std::string_view ReasonMeaning(std::string_view word) {
  for (const ReasonWord &reason : kReasonWords) {
    if (reason.word == word) return reason.meaning;
  }
  return "";
}

} // namespace fqclient
