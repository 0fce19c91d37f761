// Reading the page's requests: a flat JSON object, each key known to its command, each value
// an integer in its range or the one string it may be.
#include "requests.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "commands.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

constexpr std::int64_t kLargestSeq = (std::int64_t{1} << 53) - 1; // exact in a JS number

struct VerbInfo {
  Verb verb;
  const char *name;
  std::vector<const char *> keys; // besides page, seq and command
};

const std::array<VerbInfo, 10> kVerbs{{
    {Verb::Take, "take", {"axis"}},
    {Verb::Stop, "stop", {"axis"}},
    {Verb::StopAll, "stop_all", {}},
    {Verb::Jog, "jog", {"axis", "direction", "rate"}},
    {Verb::Run, "run", {"axis", "direction", "rate", "steps", "ms"}},
    {Verb::Load, "load", {"axis", "direction", "rate", "steps", "ms"}},
    {Verb::Goto, "goto", {"axis", "target", "rate"}},
    {Verb::Release, "release", {"axis"}},
    {Verb::Zero, "zero", {"axis"}},
    {Verb::Limit, "limit", {"axis", "steps"}},
}};

// Parses a flat object and refuses a key given twice (the library would keep the last one
// silently, so a check and an action could read different values).
json ParseFlatObject(std::string_view body) {
  if (body.size() > kLongestBody) throw BadRequest("body longer than 1024 bytes");
  bool repeated = false;
  bool nested = false;
  std::set<std::string> seen;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed).second)
      repeated = true;
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > 0)
      nested = true;
    return true;
  };
  json value = json::parse(body.begin(), body.end(), check, false);
  if (value.is_discarded()) throw BadRequest("body is not JSON");
  if (!value.is_object()) throw BadRequest("body is not a JSON object");
  if (repeated) throw BadRequest("a key is given twice");
  if (nested) throw BadRequest("values must be plain numbers or strings");
  return value;
}

std::int64_t Integer(const json &body, const char *key, fqclient::Range range) {
  if (!body.contains(key)) throw BadRequest(std::string("missing \"") + key + "\"");
  const json &value = body.at(key);
  if (!value.is_number_integer())
    throw BadRequest(std::string("\"") + key + "\" must be a whole number");
  const bool huge = value.is_number_unsigned() &&
                    value.get<std::uint64_t>() > static_cast<std::uint64_t>(range.high);
  const std::int64_t n = huge ? range.high + 1 : value.get<std::int64_t>();
  if (!range.Contains(n)) {
    throw BadRequest(std::string("\"") + key + "\" must be within " + std::to_string(range.low) +
                     ".." + std::to_string(range.high));
  }
  return n;
}

std::string PageId(const json &body) {
  if (!body.contains("page") || !body.at("page").is_string()) throw BadRequest("missing \"page\"");
  const std::string page = body.at("page").get<std::string>();
  const bool hex = std::all_of(page.begin(), page.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (page.size() != kPageIdLength || !hex) throw BadRequest("\"page\" is not a page id");
  return page;
}

const VerbInfo &FindVerb(const json &body) {
  if (!body.contains("command") || !body.at("command").is_string())
    throw BadRequest("missing \"command\"");
  const std::string name = body.at("command").get<std::string>();
  for (const VerbInfo &info : kVerbs) {
    if (name == info.name) return info;
  }
  throw BadRequest("unknown command");
}

void OnlyKeys(const json &body, std::vector<const char *> keys) {
  keys.insert(keys.end(), {"page", "seq", "command"});
  for (const auto &item : body.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return item.key() == k; }))
      throw BadRequest("unexpected key \"" + item.key() + "\"");
  }
}

std::int64_t Direction(const json &body) {
  const std::int64_t d = Integer(body, "direction", {-1, 1});
  if (d == 0) throw BadRequest("\"direction\" must be 1 or -1");
  return d;
}

void ReadMotion(const json &body, Request &r) {
  r.direction = Direction(body);
  r.rateHz =
      Integer(body, "rate", r.verb == Verb::Load ? fqclient::kLoadRateHz : fqclient::kRunRateHz);
  if (r.verb == Verb::Jog) return;
  r.steps = Integer(body, "steps", fqclient::kSteps);
  r.durationMs = Integer(body, "ms", fqclient::kDurationMs);
}

} // namespace

Request ReadRequest(std::string_view body, int axes) {
  const json parsed = ParseFlatObject(body);
  const VerbInfo &info = FindVerb(parsed);
  OnlyKeys(parsed, info.keys);
  Request r;
  r.verb = info.verb;
  r.page = PageId(parsed);
  r.seq = static_cast<std::uint64_t>(Integer(parsed, "seq", {1, kLargestSeq}));
  if (r.verb == Verb::StopAll) return r;
  r.axis = static_cast<int>(Integer(parsed, "axis", {0, axes - 1}));
  switch (r.verb) {
    case Verb::Jog:
    case Verb::Run:
    case Verb::Load:
      ReadMotion(parsed, r);
      break;
    case Verb::Goto:
      r.target =
          Integer(parsed, "target", {-fqclient::kLimitSteps.high, fqclient::kLimitSteps.high});
      r.rateHz = Integer(parsed, "rate", fqclient::kRunRateHz);
      break;
    case Verb::Limit:
      r.steps = Integer(parsed, "steps", fqclient::kLimitSteps);
      break;
    default:
      break;
  }
  return r;
}

Heartbeat ReadHeartbeat(std::string_view body) {
  const json parsed = ParseFlatObject(body);
  OnlyKeys(parsed, {});
  if (parsed.contains("command")) throw BadRequest("unexpected key \"command\"");
  return {PageId(parsed), static_cast<std::uint64_t>(Integer(parsed, "seq", {1, kLargestSeq}))};
}

std::string_view VerbName(Verb verb) {
  for (const VerbInfo &info : kVerbs) {
    if (info.verb == verb) return info.name;
  }
  return "?";
}

} // namespace quilltool::serve
