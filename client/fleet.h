// The topics of a fleet of rigs on one MQTT broker, all under one versioned prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fqclient::fleet {

// Every topic of the fleet starts with this. A change of layout that old clients would
// misread takes a new version here, so old and new rigs can share one broker.
inline constexpr std::string_view kPrefix = "fenquill/v1";

// A rig, user or client id is one topic level: 1 to kMaxNameLength of A-Z a-z 0-9 . _ -
// (no '/', '+', '#', space or other byte the broker or its ACL patterns treat specially).
inline constexpr std::size_t kMaxNameLength = 64;
// Axes are numbered from 1 on their rig, as the rig's page numbers them.
inline constexpr int kMaxAxis = 999;

bool IsName(std::string_view name);

// What each axis of a rig publishes under fenquill/v1/rig/RIG/AXIS/.
enum class AxisTopic {
  Online, // presence, retained: {"online":true,...} or {"online":false}
  Frame,  // each status frame as the controller sent it, QoS 0
  State,  // the latest state, retained
  Event,  // motion started and ended, refusals, control changes; QoS 1
};

// The builders throw ArgumentError naming the field when a name or an axis is not valid.
std::string RigOnlineTopic(std::string_view rig);                        // .../rig/RIG/online
std::string AxisTopicOf(std::string_view rig, int axis, AxisTopic kind); // .../rig/RIG/AXIS/KIND
std::string RequestTopic(std::string_view rig, std::string_view user);   // .../request/RIG/USER
std::string RequestFilter(std::string_view rig); // what a rig subscribes: .../request/RIG/+
std::string ReplyTopic(std::string_view user, std::string_view client);  // .../reply/USER/CLIENT
std::string ClientTopic(std::string_view user, std::string_view client); // .../client/USER/CLIENT
std::string FleetFilter(); // every rig's and axis's topics: .../rig/#

// The user who sent a request to rig, read from the request's topic (the broker lets only
// that user write there); nullopt when topic is not a request topic of rig.
std::optional<std::string> RequestUser(std::string_view rig, std::string_view topic);

// True when topic is one of user's reply topics, fenquill/v1/reply/USER/ and at least one
// more level, without wildcards: the only topics a rig answers user's requests on.
bool IsReplyTopicOf(std::string_view user, std::string_view topic);

// A topic of the rig tree, taken apart; axis 0 for the rig's own presence.
struct RigTopic {
  std::string rig;
  int axis = 0;
  AxisTopic kind = AxisTopic::Online;
};
std::optional<RigTopic> ParseRigTopic(std::string_view topic);

} // namespace fqclient::fleet
