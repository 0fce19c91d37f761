// The fleet's topic layout: builders, and the readers a rig and a fleet view use.
#include "fleet.h"

#include <array>
#include <charconv>
#include <vector>

#include "errors.h"

namespace fqclient::fleet {

namespace {

struct AxisTopicName {
  AxisTopic kind;
  std::string_view level;
};
// Both AxisTopicOf and ParseRigTopic look kinds up here, so a level is written and read with the
// same spelling. A new AxisTopic needs a row, or building its topic throws.
constexpr std::array<AxisTopicName, 4> kAxisTopics{{
    {AxisTopic::Online, "online"},
    {AxisTopic::Frame, "frame"},
    {AxisTopic::State, "state"},
    {AxisTopic::Event, "event"},
}};

// Spelled-out ranges keep the answer independent of the locale, and bytes outside ASCII are
// refused.
bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Hands the name back so the check can sit inside a Join argument list; the view still points at
// the caller's text.
std::string_view Checked(std::string_view field, std::string_view name) {
  if (!IsName(name)) {
    throw ArgumentError(std::string(field) + " \"" + std::string(name) + "\" is not a name: 1 to " +
                        std::to_string(kMaxNameLength) + " of A-Z a-z 0-9 . _ -");
  }
  return name;
}

// Joins levels without checking them, which lets the filters pass "+" and "#". Names from callers
// go through Checked first. {"rig", "r1", "online"} becomes "fenquill/v1/rig/r1/online".
std::string Join(std::initializer_list<std::string_view> levels) {
  std::string topic(kPrefix);
  for (std::string_view level : levels)
    topic.append("/").append(level);
  return topic;
}

// The levels of topic after the prefix; nullopt when it does not start with the prefix.
std::optional<std::vector<std::string_view>> LevelsAfterPrefix(std::string_view topic) {
  // The byte after the prefix must be a slash, so "fenquill/v10/rig" does not pass as v1. The size
  // test comes before the index because the topic may end with the prefix.
  if (!topic.starts_with(kPrefix) || topic.size() == kPrefix.size() || topic[kPrefix.size()] != '/')
    return std::nullopt;
  // These views point into topic, so they are valid only as long as its text is.
  std::vector<std::string_view> levels;
  std::string_view rest = topic.substr(kPrefix.size() + 1);
  for (;;) {
    std::size_t slash = rest.find('/');
    // Empty levels are kept: "rig//online" yields "rig", "" and "online", and a trailing slash
    // adds an empty last level. Callers refuse them through their own level checks.
    levels.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    rest.remove_prefix(slash + 1);
  }
}

// An axis number as a topic level writes it: 1..kMaxAxis, no sign, no leading zero.
std::optional<int> AxisLevel(std::string_view level) {
  // Three characters cap the value at 999, which is kMaxAxis; the two must change together.
  // Refusing a leading zero keeps "007" from being a second spelling of axis 7.
  if (level.empty() || level.size() > 3 || level[0] == '0') return std::nullopt;
  int axis = 0;
  auto [end, error] = std::from_chars(level.data(), level.data() + level.size(), axis);
  // from_chars stops quietly at the first byte it cannot use, so "12a" would read as 12 without
  // the end check.
  if (error != std::errc() || end != level.data() + level.size()) return std::nullopt;
  return axis;
}

} // namespace

bool IsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!IsNameByte(c)) return false;
  }
  return true;
}

std::string RigOnlineTopic(std::string_view rig) {
  return Join({"rig", Checked("rig", rig), "online"});
}

std::string AxisTopicOf(std::string_view rig, int axis, AxisTopic kind) {
  if (axis < 1 || axis > kMaxAxis)
    throw ArgumentError("axis " + std::to_string(axis) + " is not 1.." + std::to_string(kMaxAxis));
  std::string number = std::to_string(axis);
  for (const AxisTopicName &name : kAxisTopics) {
    if (name.kind == kind) return Join({"rig", Checked("rig", rig), number, name.level});
  }
  // Reached only for a kind that has no row in kAxisTopics.
  throw ArgumentError("unknown axis topic");
}

std::string RequestTopic(std::string_view rig, std::string_view user) {
  return Join({"request", Checked("rig", rig), Checked("user", user)});
}

std::string RequestFilter(std::string_view rig) {
  // The "+" matches exactly one level, the user, and bypasses Checked because IsName refuses it.
  return Join({"request", Checked("rig", rig), "+"});
}

std::string ReplyTopic(std::string_view user, std::string_view client) {
  return Join({"reply", Checked("user", user), Checked("client", client)});
}

std::string ClientTopic(std::string_view user, std::string_view client) {
  return Join({"client", Checked("user", user), Checked("client", client)});
}

std::string FleetFilter() {
  return Join({"rig", "#"});
}

std::optional<std::string> RequestUser(std::string_view rig, std::string_view topic) {
  auto levels = LevelsAfterPrefix(topic);
  if (!levels || levels->size() != 3 || (*levels)[0] != "request" || (*levels)[1] != rig ||
      !IsName((*levels)[2]))
    return std::nullopt;
  // Copied, so the result outlives the topic buffer.
  return std::string((*levels)[2]);
}

bool IsReplyTopicOf(std::string_view user, std::string_view topic) {
  auto levels = LevelsAfterPrefix(topic);
  // Checking user with IsName stops an empty user from matching the empty level in "reply//c1".
  if (!levels || levels->size() < 3 || (*levels)[0] != "reply" || (*levels)[1] != user ||
      !IsName(user))
    return false;
  // Levels after the user may be several, so "reply/ann/c1/x" passes for ann, but an empty or
  // wildcard level anywhere among them fails.
  for (std::size_t i = 2; i < levels->size(); ++i) {
    std::string_view level = (*levels)[i];
    if (level.empty() || level.find_first_of("+#") != std::string_view::npos) return false;
  }
  return true;
}

std::optional<RigTopic> ParseRigTopic(std::string_view topic) {
  auto levels = LevelsAfterPrefix(topic);
  if (!levels || levels->size() < 3 || (*levels)[0] != "rig" || !IsName((*levels)[1]))
    return std::nullopt;
  RigTopic parsed{std::string((*levels)[1])};
  // Three levels can only be the rig's own presence; axis 0 and kind Online are then the defaults
  // of RigTopic.
  if (levels->size() == 3) {
    if ((*levels)[2] != "online") return std::nullopt;
    return parsed;
  }
  std::optional<int> axis = AxisLevel((*levels)[2]);
  if (levels->size() != 4 || !axis) return std::nullopt;
  parsed.axis = *axis;
  for (const AxisTopicName &name : kAxisTopics) {
    if (name.level == (*levels)[3]) {
      parsed.kind = name.kind;
      return parsed;
    }
  }
  return std::nullopt;
}

} // namespace fqclient::fleet
