// Parsing the hello and status frames with nlohmann-json, and the words they carry.
#include "frames.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "errors.h"

namespace fqclient {

namespace {

using nlohmann::json;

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

// An integer within [low, high]; floats, strings and out-of-range values are refused.
template <typename T>
T Integer(const json &object, const char *key, const std::string &line) {
  const json &value = object.at(key);
  const std::string name = std::string("\"") + key + "\"";
  if (!value.is_number_integer()) throw ProtocolError(name + " is not an integer", line);
  const bool fits =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
          : value.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                value.get<std::int64_t>() <=
                    static_cast<std::int64_t>(std::numeric_limits<T>::max());
  if (!fits) throw ProtocolError(name + " is out of range", line);
  return value.get<T>();
}

Hello HelloFrom(const json &object, const std::string &line) {
  RequireKeys(object, kHelloKeys, line);
  Hello hello;
  hello.protocol = Integer<int>(object, "protocol", line);
  hello.firmware = Text(object, "firmware", line);
  return hello;
}

Status StatusFrom(const json &object, const std::string &line) {
  RequireKeys(object, kStatusKeys, line);
  Status s;
  const std::optional<Mode> mode = ModeFromName(Text(object, "mode", line));
  if (!mode) throw ProtocolError("unknown mode", line);
  s.mode = *mode;
  s.position = Integer<std::int32_t>(object, "position", line);
  s.origin = Integer<std::int32_t>(object, "origin", line);
  s.limit = Integer<std::int32_t>(object, "limit", line);
  s.rate = Integer<std::uint32_t>(object, "rate", line);
  s.current = Integer<std::uint32_t>(object, "current", line);
  s.remaining = Integer<std::uint32_t>(object, "remaining", line);
  s.motion = Integer<std::uint32_t>(object, "motion", line);
  s.last = Integer<std::uint32_t>(object, "last", line);
  s.reason = Text(object, "reason", line);
  if (!IsReasonWord(s.reason)) throw ProtocolError("unknown reason word", line);
  return s;
}

} // namespace

Frame ParseFrame(std::string_view text) {
  const std::string line(text);
  const json object = ParseObject(line);
  if (!object.contains("type")) throw ProtocolError("missing key \"type\"", line);
  const std::string type = Text(object, "type", line);
  if (type != "hello" && type != "status") throw ProtocolError("unknown frame type", line);
  if (!object.contains("protocol")) throw ProtocolError("missing key \"protocol\"", line);
  if (Integer<int>(object, "protocol", line) != kProtocolVersion) {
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

std::string_view ReasonMeaning(std::string_view word) {
  for (const Word &reason : kReasons) {
    if (reason.word == word) return reason.meaning;
  }
  return "";
}

} // namespace fqclient
