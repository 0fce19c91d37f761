// serve's API through a broker: requests on the rig's request topic, answers by correlation
// data, notifications made from the rig's frame and event topics.
#include "broker_api.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fleet.h"

namespace fqclient {

namespace {

using nlohmann::json;

// This bound applies anew to each broker step (the connect, the presence publish and the four
// subscriptions), so the constructor as a whole can take several times as long.
constexpr int kConnectWithinMs = 5000;
constexpr int kFindWithinMs = 3000; // for the rig's retained presence to come
// A motion request is refused by the rig once this is past (and dropped by the broker after
// as many whole seconds), so it never runs late.
constexpr std::int64_t kMotionExpiresMs = 2000;

// Wall-clock time, because the deadline made from it is read on another machine; a steady clock's
// epoch means nothing there.
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A method missing here is sent without a deadline or message expiry, so a new one that moves the
// axis must be added.
bool StartsMotion(const std::string &method) {
  return method == "run" || method == "load" || method == "jog" || method == "goto" ||
         method == "move";
}

MqttMessage Presence(const std::string &topic, bool online) {
  MqttMessage message;
  message.topic = topic;
  message.payload = json{{"online", online}}.dump();
  message.qos = 1;
  message.retain = true;
  return message;
}

} // namespace

bool IsBrokerUrl(const std::string &text) {
  return text.rfind("mqtt://", 0) == 0 || text.rfind("mqtts://", 0) == 0;
}

BrokerApi::BrokerApi(const BrokerAddress &address, std::optional<std::string> password,
                     const std::string &caFile)
    : rig_(address.rig), user_(address.user) {
  if (address.rig.empty() || address.axis.empty())
    throw ArgumentError("a broker address names the rig and the axis: mqtt://HOST:PORT/RIG/AXIS");
  // Non-blocking at both ends: a full pipe must not hold up the MQTT handler in Push, nor an empty
  // one the read in NextNotification.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw TransportError(std::string("cannot make a pipe: ") + std::strerror(errno));
  MqttOptions options = MqttOptionsFor(address, std::move(password), caFile);
  options.clientId = "quill-" + std::to_string(getpid());
  const std::string presence = fleet::ClientTopic(user_, options.clientId);
  // MQTT carries the will in the connect packet, so it has to be in the options before Connect.
  options.will = Presence(presence, false);
  options.onLost = [this](const std::string &why) { Gone("lost the broker: " + why); };
  where_ = address.Display();
  mqtt_ = std::make_unique<MqttClient>(std::move(options));
  mqtt_->Connect(kConnectWithinMs);
  replyTopic_ = fleet::ReplyTopic(user_, mqtt_->clientId());
  // Retained on the same topic as the will, so it replaces an "offline" left there earlier.
  mqtt_->PublishConfirmed(Presence(presence, true), kConnectWithinMs);
  // FindAxis sets axis_, from which Follow builds its topics, so the order matters.
  FindAxis(address.axis);
  Follow();
}

BrokerApi::~BrokerApi() {
  // mqtt_ is declared before the mutex and the queue, so by default it would be destroyed after
  // them; resetting it here ends its handlers while all they use, the pipe included, still exists.
  mqtt_.reset(); // its will says offline
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

// The rig's axes as their retained presence shows them; the one asked for must be online.
void BrokerApi::FindAxis(const std::string &wanted) {
  const std::string prefix = std::string(fleet::kPrefix) + "/rig/" + rig_ + "/";
  const MqttClient::Handler onPresence = [this](const MqttMessage &m) {
    const std::optional<fleet::RigTopic> topic = fleet::ParseRigTopic(m.topic);
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so is
    // dropped below.
    const json said = json::parse(m.payload, nullptr, false);
    if (!topic || !said.is_object()) return;
    bool lost = false;
    {
      std::lock_guard lock(mutex_);
      axes_[std::to_string(topic->axis)] = said;
      // Topic number 0 is the rig itself; axes count from 1 there and from 0 in axis_, so axis_ 0
      // matches topic 1.
      const bool ours = topic->axis == 0 || topic->axis == axis_ + 1;
      lost = rigOnline_ && ours && !said.value("online", false);
      found_.notify_all();
    }
    // Called after the lock is released, since Push takes the same non-recursive mutex.
    if (lost)
      Gone(topic->axis == 0 ? "rig " + rig_ + " went offline" : "the rig lost the controller");
  };
  mqtt_->Subscribe(fleet::RigOnlineTopic(rig_), 1, onPresence, kConnectWithinMs);
  mqtt_->Subscribe(prefix + "+/online", 1, onPresence, kConnectWithinMs);
  const auto matches = [&](const std::string &number, const json &presence) {
    return number == wanted || presence.value("name", "") == wanted;
  };
  // Taken only after the subscriptions, whose handler needs this mutex; wait_for releases it while
  // it waits.
  std::unique_lock lock(mutex_);
  std::string number;
  // A known axis ends the wait even when it is offline. The result is ignored because the checks
  // below work out which part is missing, each with its own message.
  found_.wait_for(lock, std::chrono::milliseconds(kFindWithinMs), [&] {
    if (!axes_.contains("0") || !axes_["0"].value("online", false)) return false;
    for (const auto &[n, presence] : axes_.items()) {
      if (n != "0" && matches(n, presence)) number = n;
    }
    return !number.empty();
  });
  const bool rigOnline = axes_.contains("0") && axes_["0"].value("online", false);
  if (!rigOnline)
    throw BrokerError(BrokerError::Kind::Unreachable,
                      "rig " + rig_ + " is not online on the broker at " + where_);
  if (number.empty())
    throw BrokerError(BrokerError::Kind::Unreachable, "rig " + rig_ + " has no axis " + wanted +
                                                          " (its axes: numbers from 1, or "
                                                          "their names)");
  const json &presence = axes_[number];
  if (!presence.value("online", false))
    throw BrokerError(BrokerError::Kind::Unreachable, rig_ + "/" + number + ": its controller is " +
                                                          presence.value("state", "gone"));
  axis_ = std::stoi(number) - 1;
  name_ = rig_ + "/" + number + " (" + presence.value("name", "") + ")";
  // Set under the same lock as the checks above: an earlier loss fails those checks, a later one
  // is reported by the presence handler, and none falls between.
  rigOnline_ = true;
}

// The axis's frames and events become the API's notifications; the rig or the axis going
// offline, the controller's loss.
void BrokerApi::Follow() {
  const int number = axis_ + 1;
  mqtt_->Subscribe(
      fleet::AxisTopicOf(rig_, number, fleet::AxisTopic::Frame), 0,
      [this](const MqttMessage &m) {
        json frame = json::parse(m.payload, nullptr, false);
        if (frame.is_object()) Push({"frame", json{{"axis", axis_}, {"frame", std::move(frame)}}});
      },
      kConnectWithinMs);
  // QoS 1 may deliver an event twice, and each delivery queues its own notification.
  mqtt_->Subscribe(
      fleet::AxisTopicOf(rig_, number, fleet::AxisTopic::Event), 1,
      [this](const MqttMessage &m) {
        const json event = json::parse(m.payload, nullptr, false);
        if (event.is_object() && event.contains("event") && event.at("event").is_string())
          Push({event.at("event").get<std::string>(), event.value("data", json::object())});
      },
      kConnectWithinMs);
}

// The note is queued before its byte is written, so a reader woken by the byte finds it. The
// caller must not hold mutex_.
void BrokerApi::Push(Notification note) {
  {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(note));
  }
  const char byte = 1;
  if (write(wake_[1], &byte, 1) < 0) {
  } // full: a byte waits there already, and Next reads whatever is queued
}

// The loss is queued like any other notification, so what came before it is still read first.
void BrokerApi::Gone(const std::string &why) {
  Push({"axis", json{{"axis", axis_}, {"state", "gone"}, {"why", why}}});
}

std::optional<Notification> BrokerApi::NextNotification(std::int64_t boundMs) {
  pollfd ready{wake_[0], POLLIN, 0};
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = !notes_.empty();
  }
  // The queue is looked at first because notes pushed while the pipe was full have no byte of
  // their own. A signal that interrupts poll also returns nothing, before the bound is up.
  if (!waiting && poll(&ready, 1, static_cast<int>(boundMs)) <= 0) return std::nullopt;
  char byte;
  // One byte per call, not a full drain, so Fd() stays readable for the notes still waiting.
  if (read(wake_[0], &byte, 1) < 0) {
  } // empty: the notification was counted by an earlier read
  std::lock_guard lock(mutex_);
  // A note can be taken before its byte is written; the late byte then wakes a call that finds
  // nothing.
  if (notes_.empty()) return std::nullopt;
  Notification note = std::move(notes_.front());
  notes_.pop_front();
  return note;
}

// Keeps go at QoS 0 with no answer (the rig answers none); motions carry their deadline.
json BrokerApi::Call(const std::string &method, const json &params, std::int64_t boundMs) {
  // Answered here without asking the rig, as the constructor already follows the axis's topics.
  if (method == "subscribe") return {{"subscribed", true}, {"frames", true}};
  MqttMessage request;
  request.topic = fleet::RequestTopic(rig_, user_);
  request.qos = 1;
  json message{{"method", method}, {"params", params}};
  if (method == "keep") {
    request.qos = 0;
    request.responseTopic = replyTopic_;
    request.payload = json{{"method", "keep"}}.dump();
    mqtt_->Publish(request);
    // Says only that the keep was handed to the client, not that it reached the rig; params are
    // not sent.
    return {{"ok", true}};
  }
  if (StartsMotion(method)) {
    // Sent at 1000000 ms, a motion expires at 1002000 and gets a message expiry of 2 s; the
    // division drops any part of a second.
    message["expires"] = UnixMs() + kMotionExpiresMs;
    request.expiryS = static_cast<std::uint32_t>(kMotionExpiresMs / 1000);
  }
  request.payload = message.dump();
  MqttMessage answer;
  try {
    answer = mqtt_->Request(request, replyTopic_, static_cast<int>(boundMs));
  } catch (const BrokerError &e) {
    // Only a missing answer becomes a timeout; other broker errors pass unchanged. A timeout does
    // not prove that the rig ignored the request: a motion may have started.
    if (e.kind() != BrokerError::Kind::NoAnswer) throw;
    throw TimeoutError(TimeoutError::Kind::Answer, boundMs, e.what());
  }
  const json parsed = json::parse(answer.payload, nullptr, false);
  // An error object wins over a result; an "error" of another type is passed over, and the answer
  // then needs a "result".
  if (parsed.is_object() && parsed.contains("error") && parsed.at("error").is_object()) {
    const json &error = parsed.at("error");
    throw ServeError(error.value("code", ""), error.value("message", ""));
  }
  if (!parsed.is_object() || !parsed.contains("result"))
    throw ProtocolError("the rig's answer is not one of the API's", answer.payload);
  return parsed.at("result");
}

} // namespace fqclient
