// Reading clients' requests: a flat JSON object, each key known to its method, each value an
// integer in its range or the one string it may be.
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
  std::vector<const char *> keys; // besides client, seq and command
};

const std::array<VerbInfo, 13> kVerbs{{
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
    {Verb::Keep, "keep", {}},
    {Verb::Step, "step", {"axis", "direction", "steps", "rate"}}, // a bounded jog of N steps
    {Verb::Macro, "macro", {"axis", "macro"}},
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

// The client's secret: 32 hex digits. A STOP is obeyed whatever it carries (none, or one that
// names nobody), so for it any string passes, and none.
std::string Secret(const json &body, bool needed) {
  const bool given = body.contains("client") && body.at("client").is_string();
  if (!needed) return given ? body.at("client").get<std::string>() : "";
  if (!given) throw BadRequest("missing \"client\": the secret the event stream gave");
  const std::string secret = body.at("client").get<std::string>();
  const bool hex = std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (secret.size() != kSecretLength || !hex)
    throw BadRequest("\"client\" is not a client's secret");
  return secret;
}

// The client's own number for the request, if it gives one. A STOP's is only counted, never
// checked: no number a client sends can keep a STOP from going out.
std::uint64_t Seq(const json &body, bool checked) {
  if (!body.contains("seq")) return 0;
  try {
    return static_cast<std::uint64_t>(Integer(body, "seq", {1, kLargestSeq}));
  } catch (const BadRequest &) {
    if (checked) throw;
    return 0;
  }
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
  keys.insert(keys.end(), {"client", "seq", "command"});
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
  r.client = Secret(parsed, !AnyoneMay(r.verb));
  r.seq = Seq(parsed, !AnyoneMay(r.verb));
  if (r.verb == Verb::StopAll || r.verb == Verb::Keep) return r;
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
    case Verb::Step:
      r.direction = Direction(parsed);
      r.steps = Integer(parsed, "steps", fqclient::kSteps);
      r.rateHz = Integer(parsed, "rate", fqclient::kRunRateHz);
      break;
    case Verb::Macro:
      r.macro = Integer(parsed, "macro", {0, kMostMacros - 1});
      break;
    default:
      break;
  }
  return r;
}

Request ReadKeep(std::string_view body) {
  const json parsed = ParseFlatObject(body);
  OnlyKeys(parsed, {});
  if (parsed.contains("command")) throw BadRequest("unexpected key \"command\"");
  Request r;
  r.verb = Verb::Keep;
  r.client = Secret(parsed, true);
  r.seq = Seq(parsed, true);
  return r;
}

bool AnyoneMay(Verb verb) {
  return verb == Verb::Stop || verb == Verb::StopAll;
}

bool StartsMotion(Verb verb) {
  return verb == Verb::Jog || verb == Verb::Run || verb == Verb::Load || verb == Verb::Goto ||
         verb == Verb::Step || verb == Verb::Macro;
}

std::string_view VerbName(Verb verb) {
  for (const VerbInfo &info : kVerbs) {
    if (info.verb == verb) return info.name;
  }
  return "?";
}

} // namespace quilltool::serve
