// Reading clients' requests: one table of methods and their params, each value an integer in
// its range, a flag, or the one string it may be.
#include "requests.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "commands.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;
using Kind = BadRequest::Kind;

constexpr std::int64_t kLargestSeq = (std::int64_t{1} << 53) - 1; // exact in a JS number
constexpr std::size_t kLongestLabel = 40;

struct Key {
  const char *name;
  bool required;
  fqclient::Range range{0, 0}; // a plain command's number: the range it is held to
};

// A plain command's row is all it needs: its params (the axis, then its numbers in the order
// the controller takes them) and its word.
struct MethodInfo {
  Verb verb;
  const char *name;
  std::vector<Key> params;
  PlainCommand plain{};
};

const std::array<MethodInfo, 18> kMethods{{
    {Verb::Identify, "identify", {{"label", false}}},
    {Verb::Subscribe, "subscribe", {{"frames", false}}},
    {Verb::Status, "status", {}},
    {Verb::Hello, "hello", {{"axis", true}}},
    {Verb::Take, "take", {{"axis", true}, {"force", false}}},
    {Verb::GiveBack, "give_back", {{"axis", true}}},
    {Verb::Keep, "keep", {}},
    {Verb::Stop, "stop", {{"axis", true}}},
    {Verb::StopAll, "stop_all", {}},
    {Verb::Jog, "jog", {{"axis", true}, {"direction", true}, {"rate", true}}},
    {Verb::Run,
     "run",
     {{"axis", true}, {"direction", true}, {"rate", true}, {"steps", true}, {"ms", true}}},
    {Verb::Load,
     "load",
     {{"axis", true}, {"direction", true}, {"rate", true}, {"steps", true}, {"ms", true}}},
    {Verb::Goto, "goto", {{"axis", true}, {"target", true}, {"rate", true}}},
    {Verb::Move, "move", {{"axis", true}, {"distance", true}, {"rate", true}}},
    {Verb::Plain, "release", {{"axis", true}}, {"RELEASE", false}},
    {Verb::Plain, "zero", {{"axis", true}}, {"ZERO", true}},
    {Verb::Plain,
     "limit",
     {{"axis", true}, {"steps", true, fqclient::kLimitSteps}},
     {"LIMIT", true}},
    {Verb::Macro, "macro", {{"axis", true}, {"macro", true}}},
}};

[[noreturn]] void Malformed(const std::string &why) {
  throw BadRequest(Kind::Malformed, why);
}

[[noreturn]] void BadParams(const std::string &why) {
  throw BadRequest(Kind::BadParams, why);
}

std::string Quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

// Parses an object and refuses a key given twice (the library would keep the last one
// silently, so a check and an action could read different values), and any value nested
// deeper than nestable allows: the page's body holds no object; a program's message holds
// one, its params, which holds none.
json ParseObject(std::string_view text, std::size_t longest, const char *nestable) {
  if (text.size() > longest) Malformed("longer than " + std::to_string(longest) + " bytes");
  bool repeated = false;
  bool nested = false;
  std::vector<std::set<std::string>> seen(3);
  std::string lastKey;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::key && depth <= 2) {
      lastKey = parsed.get<std::string>();
      if (!seen[static_cast<std::size_t>(depth)].insert(lastKey).second) repeated = true;
    }
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth > 0) {
      const bool params = event == json::parse_event_t::object_start && depth == 1 &&
                          nestable != nullptr && lastKey == nestable;
      if (!params) nested = true;
      if (params) seen[2].clear();
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), check, false);
  if (value.is_discarded()) Malformed("not JSON");
  if (!value.is_object()) Malformed("not a JSON object");
  if (repeated) Malformed("a key is given twice");
  if (nested) Malformed("values must be plain numbers, strings or true and false");
  return value;
}

std::int64_t Integer(const json &params, const char *key, fqclient::Range range) {
  const json &value = params.at(key);
  if (!value.is_number_integer()) BadParams(Quoted(key) + " must be a whole number");
  const bool huge = value.is_number_unsigned() &&
                    value.get<std::uint64_t>() > static_cast<std::uint64_t>(range.high);
  const std::int64_t n = huge ? range.high + 1 : value.get<std::int64_t>();
  if (!range.Contains(n)) BadParams(Quoted(key) + " must be within " + range.Text());
  return n;
}

bool Flag(const json &params, const char *key, bool absent) {
  if (!params.contains(key)) return absent;
  if (!params.at(key).is_boolean()) BadParams(Quoted(key) + " must be true or false");
  return params.at(key).get<bool>();
}

std::string Label(const json &params) {
  if (!params.contains("label")) return "";
  const json &value = params.at("label");
  const std::string label = value.is_string() ? value.get<std::string>() : std::string();
  const bool printable =
      std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (!value.is_string() || label.empty() || label.size() > kLongestLabel || !printable)
    BadParams("\"label\" must be 1 to 40 printable characters");
  return label;
}

const MethodInfo &FindMethod(const std::string &name) {
  for (const MethodInfo &info : kMethods) {
    if (name == info.name) return info;
  }
  throw BadRequest(Kind::UnknownMethod, "no method " + Quoted(name));
}

void CheckKeys(const MethodInfo &info, const json &params) {
  for (const auto &item : params.items()) {
    const bool known = std::any_of(info.params.begin(), info.params.end(),
                                   [&](const Key &k) { return item.key() == k.name; });
    if (!known) BadParams("unexpected key " + Quoted(item.key()));
  }
  for (const Key &key : info.params) {
    if (key.required && !params.contains(key.name)) BadParams("missing " + Quoted(key.name));
  }
}

std::int64_t Direction(const json &params) {
  const std::int64_t d = Integer(params, "direction", {-1, 1});
  if (d == 0) BadParams("\"direction\" must be 1 or -1");
  return d;
}

void ReadMotion(const json &params, Request &r) {
  r.direction = Direction(params);
  r.rateHz =
      Integer(params, "rate", r.verb == Verb::Load ? fqclient::kLoadRateHz : fqclient::kRunRateHz);
  if (r.verb == Verb::Jog) return;
  r.steps = Integer(params, "steps", fqclient::kSteps);
  r.durationMs = Integer(params, "ms", fqclient::kDurationMs);
}

// Targets and distances reach as far as the widest travel limit on the far side of the widest
// origin; the plan then holds them to the controller's own travel limit.
constexpr fqclient::Range kReach{-2 * fqclient::kLimitSteps.high, 2 * fqclient::kLimitSteps.high};

void ReadPlain(const MethodInfo &info, const json &params, Request &r) {
  r.plain = info.plain;
  for (const Key &key : info.params) {
    if (std::string_view(key.name) != "axis")
      r.numbers.push_back(Integer(params, key.name, key.range));
  }
}

Request ReadParams(const MethodInfo &info, const json &params, int axes) {
  CheckKeys(info, params);
  Request r;
  r.verb = info.verb;
  r.method = info.name;
  if (params.contains("axis")) r.axis = static_cast<int>(Integer(params, "axis", {0, axes - 1}));
  switch (r.verb) {
    case Verb::Jog:
    case Verb::Run:
    case Verb::Load:
      ReadMotion(params, r);
      break;
    case Verb::Goto:
      r.target = Integer(params, "target", kReach);
      r.rateHz = Integer(params, "rate", fqclient::kRunRateHz);
      break;
    case Verb::Move:
      r.target = Integer(params, "distance", kReach);
      r.rateHz = Integer(params, "rate", fqclient::kRunRateHz);
      break;
    case Verb::Plain:
      ReadPlain(info, params, r);
      break;
    case Verb::Macro:
      r.macro = Integer(params, "macro", {0, kMostMacros - 1});
      break;
    case Verb::Take:
      r.force = Flag(params, "force", false);
      break;
    case Verb::Subscribe:
      r.frames = Flag(params, "frames", true);
      break;
    case Verb::Identify:
      r.label = Label(params);
      break;
    default:
      break;
  }
  return r;
}

// The client's secret: 32 hex digits. A STOP is obeyed whatever it carries (none, or one that
// names nobody), so for it any string passes, and none.
std::string Secret(const json &body, bool needed) {
  const bool given = body.contains("client") && body.at("client").is_string();
  if (!needed) return given ? body.at("client").get<std::string>() : "";
  if (!given) BadParams("missing \"client\": the secret the event stream gave");
  const std::string secret = body.at("client").get<std::string>();
  const bool hex = std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (secret.size() != kSecretLength || !hex) BadParams("\"client\" is not a client's secret");
  return secret;
}

// The page's own number for the request, if it gives one. A STOP's is never checked: no
// number a client sends can keep a STOP from going out.
std::uint64_t Seq(const json &body, bool checked) {
  if (!body.contains("seq")) return 0;
  try {
    return static_cast<std::uint64_t>(Integer(body, "seq", {1, kLargestSeq}));
  } catch (const BadRequest &) {
    if (checked) throw;
    return 0;
  }
}

std::string MethodName(const json &holder, const char *key) {
  if (!holder.contains(key) || !holder.at(key).is_string())
    Malformed("no " + Quoted(key) + " naming what is asked");
  return holder.at(key).get<std::string>();
}

// The message's id, if it is an object with a fit one: its answer carries it, an error's too.
json IdOf(std::string_view message) {
  const json parsed = json::parse(message.begin(), message.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("id")) return nullptr;
  const json &given = parsed.at("id");
  return given.is_number_integer() || given.is_string() ? given : json();
}

} // namespace

Request ReadRequest(std::string_view body, int axes) {
  json parsed = ParseObject(body, kLongestBody, nullptr);
  const MethodInfo &info = FindMethod(MethodName(parsed, "command"));
  const bool anyone = AnyoneMay(info.verb);
  const std::string client = Secret(parsed, !anyone);
  const std::uint64_t seq = Seq(parsed, !anyone);
  for (const char *envelope : {"command", "client", "seq"})
    parsed.erase(envelope);
  const bool forceGiven = parsed.contains("force");
  Request r = ReadParams(info, parsed, axes);
  r.client = client;
  r.seq = seq;
  // The page's take is a person's press of its button: explicit, so it takes the axis from
  // whoever holds it (whose motion stops first) unless the page says otherwise.
  if (r.verb == Verb::Take && !forceGiven) r.force = true;
  return r;
}

Request ReadKeep(std::string_view body) {
  const json parsed = ParseObject(body, kLongestBody, nullptr);
  for (const auto &item : parsed.items()) {
    if (item.key() != "client" && item.key() != "seq")
      BadParams("unexpected key " + Quoted(item.key()));
  }
  Request r;
  r.verb = Verb::Keep;
  r.method = VerbName(Verb::Keep);
  r.client = Secret(parsed, true);
  r.seq = Seq(parsed, true);
  return r;
}

Call ReadCall(std::string_view message, int axes, bool secretGiven, json &id) {
  if (message.size() <= kLongestMessage) id = IdOf(message);
  const json parsed = ParseObject(message, kLongestMessage, "params");
  if (parsed.contains("id")) {
    const json &given = parsed.at("id");
    if (!given.is_number_integer() && !given.is_string() && !given.is_null())
      Malformed("\"id\" must be a whole number or a string");
  }
  for (const auto &item : parsed.items()) {
    const bool known = item.key() == "id" || item.key() == "method" || item.key() == "params" ||
                       item.key() == "expires" || (secretGiven && item.key() == "client");
    if (!known) Malformed("unexpected key " + Quoted(item.key()));
  }
  const MethodInfo &info = FindMethod(MethodName(parsed, "method"));
  const json params = parsed.value("params", json::object());
  if (!params.is_object()) BadParams("\"params\" must be an object");
  Call call{id, ReadParams(info, params, axes), std::nullopt};
  if (secretGiven) call.request.client = Secret(parsed, !AnyoneMay(info.verb));
  if (parsed.contains("expires")) call.expiresMs = Integer(parsed, "expires", {0, kLargestSeq});
  return call;
}

bool AnyoneMay(Verb verb) {
  return verb == Verb::Stop || verb == Verb::StopAll;
}

bool StartsMotion(Verb verb) {
  return verb == Verb::Jog || verb == Verb::Run || verb == Verb::Load || verb == Verb::Goto ||
         verb == Verb::Move || verb == Verb::Macro;
}

bool ForAnAxis(Verb verb) {
  return StartsMotion(verb) || verb == Verb::Take || verb == Verb::Stop || verb == Verb::Plain;
}

std::string_view VerbName(Verb verb) {
  if (verb == Verb::Plain) return "plain";
  for (const MethodInfo &info : kMethods) {
    if (info.verb == verb) return info.name;
  }
  return "?";
}

} // namespace quilltool::serve
