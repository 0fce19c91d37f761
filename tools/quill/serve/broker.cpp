// The rig on the broker: presence by will, frames at QoS 0, the latest state retained, events,
// and requests carried out by the service like any client's, answered by MQTT 5's response
// topic and correlation data.
//
// The broker's own thread only hands what arrives to the event loop; everything else runs on
// the loop, where the service and the hub live.
#include "broker.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "exit_status.h"
#include "fleet.h"
#include "hub.h"
#include "job.h"
#include "mqtt.h"
#include "requests.h"
#include "service.h"

namespace quilltool::serve {

namespace fleet = fqclient::fleet;
using nlohmann::json;

namespace {

constexpr int kConnectWithinMs = 5000;
constexpr int kSubscribeWithinMs = 5000;

std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fqclient::MqttMessage Retained(std::string topic, const json &payload) {
  fqclient::MqttMessage message;
  message.topic = std::move(topic);
  message.payload = payload.dump();
  message.qos = 1;
  message.retain = true;
  return message;
}

// The client a request comes from: its login (the request topic's last level, which only that
// login may write) and the first level of its reply topic after the login.
struct Sender {
  std::string user;
  std::string client; // empty: the request names no reply topic of its user's
  std::string Name() const { return user + "/" + client; }
};

std::optional<std::string> ReplyClient(const std::string &user, const std::string &replyTopic) {
  if (!fleet::IsReplyTopicOf(user, replyTopic)) return std::nullopt;
  const std::string head = fleet::ReplyTopic(user, "x");
  std::string rest = replyTopic.substr(head.size() - 1);
  rest = rest.substr(0, rest.find('/'));
  if (!fleet::IsName(rest)) return std::nullopt;
  return rest;
}

// A status frame's fields that make a new state worth publishing (the moving numbers do not).
std::string StateKey(const json &frame) {
  json key = json::array();
  for (const char *field : {"mode", "origin", "limit", "motion", "last", "reason"})
    key.push_back(frame.value(field, json()));
  return key.dump();
}

// Requests a rig logs with their outcome: everything that changes something.
bool Logged(Verb verb) {
  return verb != Verb::Keep && verb != Verb::Status && verb != Verb::Identify &&
         verb != Verb::Subscribe && verb != Verb::Hello;
}

} // namespace

struct Broker::Link : public Sink, public std::enable_shared_from_this<Link> {
  struct Member {
    std::string secret; // the registry's, never sent anywhere
    std::string name;   // "broker 3 (alice/laptop)"
  };

  boost::asio::io_context &loop;
  Service &service;
  BrokerSettings settings;
  std::function<void(const std::string &)> say;
  std::string rig;
  std::unique_ptr<fqclient::MqttClient> mqtt;
  bool up = false;
  bool closed = false;
  std::map<std::string, Member> members; // by Sender::Name()
  std::map<std::string, bool> online;    // clients' presence, by Sender::Name()
  std::map<int, std::string> stateKeys;  // by axis: the last state published
  std::map<int, std::string> presences;  // by axis: the last presence published

  Link(boost::asio::io_context &l, Service &s, BrokerSettings b,
       std::function<void(const std::string &)> sayer)
      : loop(l), service(s), settings(std::move(b)), say(std::move(sayer)) {}

  int Start();
  void Close();

  // On the broker's thread: to the loop at once.
  void OnBroker(std::function<void(Link &)> work) {
    boost::asio::post(loop, [self = shared_from_this(), work = std::move(work)] {
      if (!self->closed) work(*self);
    });
  }

  void Send(const fqclient::MqttMessage &message);
  void PublishAll();
  void PublishAxis(int axis);
  void Lost(const std::string &why);
  void OnPresence(const fqclient::MqttMessage &message);
  void OnRequest(const fqclient::MqttMessage &message);
  void Carry(const fqclient::MqttMessage &message, const Sender &sender, Call call);
  void Answer(const fqclient::MqttMessage &message, const json &id, const Outcome &outcome);
  const Member &MemberFor(const Sender &sender);
  void Forget(const std::string &key, const std::string &why);

  // Sink: the service's events, on the loop.
  bool Queue(const Event &event) override;
  void Drop(const std::string &) override {}
  void OnFrame(int axis, const Event &event, const json &data);
};

int Broker::Link::Start() {
  fqclient::BrokerAddress address;
  std::optional<std::string> password;
  try {
    address = fqclient::ParseBrokerUrl(settings.url);
    rig = settings.rig.empty() ? address.rig : settings.rig;
    if (rig.empty()) throw fqclient::ArgumentError("--broker needs --rig NAME (or /RIG in its URL)");
    if (!fleet::IsName(rig))
      throw fqclient::ArgumentError("--rig: a rig's name is 1 to 64 of A-Z a-z 0-9 . _ -");
    if (address.user.empty()) address.user = rig;
    password = fqclient::BrokerPassword(address, settings.passwordFile);
  } catch (const fqclient::ArgumentError &e) {
    say(e.what());
    return kExitUsage;
  }
  fqclient::MqttOptions options = fqclient::MqttOptionsFor(address, password, settings.caFile);
  options.will = Retained(fleet::RigOnlineTopic(rig), {{"online", false}});
  options.onLost = [this](const std::string &why) {
    OnBroker([why](Link &link) { link.Lost(why); });
  };
  options.onRestored = [this] {
    OnBroker([](Link &link) {
      link.up = true;
      link.say("broker: connected again; control must be taken again");
      link.PublishAll();
    });
  };
  mqtt = std::make_unique<fqclient::MqttClient>(std::move(options));
  try {
    mqtt->Connect(kConnectWithinMs);
    mqtt->Subscribe(
        std::string(fleet::kPrefix) + "/client/+/+", 1,
        [this](const fqclient::MqttMessage &m) { OnBroker([m](Link &l) { l.OnPresence(m); }); },
        kSubscribeWithinMs);
    mqtt->Subscribe(
        fleet::RequestFilter(rig), 1,
        [this](const fqclient::MqttMessage &m) { OnBroker([m](Link &l) { l.OnRequest(m); }); },
        kSubscribeWithinMs);
  } catch (const fqclient::BrokerError &e) {
    say(e.what());
    mqtt.reset();
    return kExitConnection;
  }
  up = true;
  service.hub().Add(shared_from_this());
  PublishAll();
  say("rig " + rig + " on the broker at " + address.Display());
  return kExitOk;
}

void Broker::Link::Close() {
  if (closed || !mqtt) return;
  closed = true;
  service.hub().Remove(shared_from_this());
  for (const auto &[key, member] : members)
    service.Leave(member.secret);
  members.clear();
  mqtt->Close(); // the broker publishes the rig's will: offline
}

// Sent while the connection is down is sent never: the rig publishes everything again when
// it is back.
void Broker::Link::Send(const fqclient::MqttMessage &message) {
  if (!up) return;
  try {
    mqtt->Publish(message);
  } catch (const fqclient::BrokerError &) {
  }
}

void Broker::Link::PublishAll() {
  Send(Retained(fleet::RigOnlineTopic(rig),
                {{"online", true}, {"axes", service.axisCount()}, {"prefix", fleet::kPrefix}}));
  stateKeys.clear();
  presences.clear();
  for (int axis = 0; axis < service.axisCount(); ++axis)
    PublishAxis(axis);
}

// An axis's presence and its latest state (what a new client first sees of it).
void Broker::Link::PublishAxis(int axis) {
  const json state = service.State().at("axes").at(static_cast<std::size_t>(axis));
  const int number = axis + 1;
  const json presence = {{"online", state.value("state", "") == "connected"},
                         {"name", state.value("name", "")},
                         {"state", state.value("state", "")},
                         {"why", state.value("why", "")}};
  if (presences[axis] != presence.dump()) {
    presences[axis] = presence.dump();
    Send(Retained(fleet::AxisTopicOf(rig, number, fleet::AxisTopic::Online), presence));
  }
  Send(Retained(fleet::AxisTopicOf(rig, number, fleet::AxisTopic::State), state));
  if (state.contains("frame") && state.at("frame").is_object())
    stateKeys[axis] = StateKey(state.at("frame"));
}

// The broker is gone: every motion broker clients run stops now (their control ends with
// their membership), and nothing they asked for resumes when it is back.
void Broker::Link::Lost(const std::string &why) {
  up = false;
  say("broker: lost (" + why + "): the motions of its clients are stopped");
  for (const auto &[key, member] : members)
    service.Leave(member.secret);
  members.clear();
  online.clear(); // read again, retained, when the subscription is renewed
}

// A client's presence: its will arriving ends its control at once (its motion stops).
void Broker::Link::OnPresence(const fqclient::MqttMessage &message) {
  const std::string prefix = std::string(fleet::kPrefix) + "/client/";
  const std::string levels = message.topic.substr(prefix.size());
  const std::size_t slash = levels.find('/');
  if (slash == std::string::npos) return;
  const Sender sender{levels.substr(0, slash), levels.substr(slash + 1)};
  const json presence = json::parse(message.payload, nullptr, false);
  const bool isOnline = presence.is_object() && presence.value("online", false) == true;
  const std::string key = sender.Name();
  if (isOnline) {
    online[key] = true;
    return;
  }
  online.erase(key);
  Forget(key, "went offline");
}

void Broker::Link::Forget(const std::string &key, const std::string &why) {
  const auto found = members.find(key);
  if (found == members.end()) return;
  say("broker: " + found->second.name + " " + why + ": its control ends");
  const std::string secret = found->second.secret;
  members.erase(found);
  service.Leave(secret);
}

const Broker::Link::Member &Broker::Link::MemberFor(const Sender &sender) {
  const std::string key = sender.Name();
  const auto found = members.find(key);
  if (found != members.end()) return found->second;
  const Registry::Joined joined = service.Join("broker");
  service.Label(joined.secret, key);
  return members[key] = Member{joined.secret, joined.name + " (" + key + ")"};
}

void Broker::Link::OnRequest(const fqclient::MqttMessage &message) {
  const std::optional<std::string> user = fleet::RequestUser(rig, message.topic);
  if (!user) return;
  if (message.retain) {
    say("broker: a retained request from " + *user + " dropped (it would replay)");
    return;
  }
  Sender sender{*user, ""};
  if (!message.responseTopic.empty()) {
    const std::optional<std::string> client = ReplyClient(*user, message.responseTopic);
    if (!client) {
      say("broker: a request from " + *user + " answering on " + message.responseTopic +
          ", not one of its own reply topics: dropped");
      return;
    }
    sender.client = *client;
  }
  json id;
  Call call;
  try {
    call = ReadCall(message.payload, service.axisCount(), false, id);
  } catch (const BadRequest &bad) {
    Answer(message, id, {nullptr, FromBadRequest(bad)});
    return;
  }
  // Who sent it must be known to carry it out, except for a STOP (anyone, always).
  if (sender.client.empty() && !AnyoneMay(call.request.verb)) {
    if (call.request.verb != Verb::Keep)
      say("broker: a request from " + *user + " with no reply topic of its own: dropped");
    return;
  }
  Carry(message, sender, std::move(call));
}

void Broker::Link::Carry(const fqclient::MqttMessage &message, const Sender &sender, Call call) {
  Request &request = call.request;
  const std::int64_t now = UnixMs();
  if (StartsMotion(request.verb) && (!call.expiresMs || *call.expiresMs < now)) {
    const std::string why =
        call.expiresMs ? "expired " + std::to_string(now - *call.expiresMs) + " ms ago: nothing was sent"
                       : "a motion request through the broker carries \"expires\" (Unix ms)";
    say("broker: " + sender.Name() + " " + std::string(VerbName(request.verb)) + " refused: " + why);
    Answer(message, call.id, Outcome::Fail(ErrorCode::Expired, why));
    return;
  }
  if (request.verb == Verb::Take && !online.count(sender.Name())) {
    Answer(message, call.id,
           Outcome::Fail(ErrorCode::Forbidden,
                         "publish {\"online\":true} on " + fleet::ClientTopic(sender.user, sender.client) +
                             " (with the same as your will) before taking control"));
    return;
  }
  if (request.verb == Verb::Keep) {
    const auto found = members.find(sender.Name());
    if (found == members.end()) return; // it holds nothing here
    request.client = found->second.secret;
    service.Call(request, [](Outcome) {});
    return;
  }
  std::string name = sender.Name();
  if (!sender.client.empty()) {
    const Member &member = MemberFor(sender);
    request.client = member.secret;
    name = member.name;
  }
  const bool logged = Logged(request.verb);
  const std::string what = std::string(VerbName(request.verb)) +
                           (request.axis >= 0 ? " axis " + std::to_string(request.axis) : "") +
                           " " + json::parse(message.payload, nullptr, false).value("params", json::object()).dump();
  service.Call(request, [self = shared_from_this(), message, id = call.id, logged, name,
                         what](Outcome outcome) {
    if (logged)
      self->say("broker: " + name + " " + what + ": " +
                (outcome.error ? std::string(CodeName(outcome.error->code())) + " (" +
                                     outcome.error->what() + ")"
                               : outcome.body.dump()));
    self->Answer(message, id, outcome);
  });
}

void Broker::Link::Answer(const fqclient::MqttMessage &message, const json &id,
                          const Outcome &outcome) {
  if (message.responseTopic.empty() || closed || !up) return;
  try {
    mqtt->Reply(message, AnswerMessage(id, outcome).dump());
  } catch (const fqclient::Error &) {
  }
}

bool Broker::Link::Queue(const Event &event) {
  if (!up) return true;
  const std::string &line = *event.line;
  const json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed.at("data").is_object())
    return true;
  const json &data = parsed.at("data");
  if (!data.contains("axis") || !data.at("axis").is_number_integer()) return true;
  const int axis = data.at("axis").get<int>();
  if (axis < 0 || axis >= service.axisCount()) return true;
  if (event.IsFrame()) {
    OnFrame(axis, event, data);
    return true;
  }
  fqclient::MqttMessage message;
  message.topic = fleet::AxisTopicOf(rig, axis + 1, fleet::AxisTopic::Event);
  message.payload = line.substr(0, line.size() - 1); // {"event":NAME,"data":...}
  message.qos = 1;
  Send(message);
  if (event.name != "notice") PublishAxis(axis);
  return true;
}

// The frame goes on as the controller sent it: the text after "frame": in the event, up to
// the event's own closing braces and line feed.
void Broker::Link::OnFrame(int axis, const Event &event, const json &data) {
  const std::string &line = *event.line;
  const std::string marker = ",\"frame\":";
  const std::size_t at = line.find(marker);
  const std::size_t tail = 3; // "}}\n"
  if (at == std::string::npos || line.size() < at + marker.size() + tail) return;
  fqclient::MqttMessage message;
  message.topic = fleet::AxisTopicOf(rig, axis + 1, fleet::AxisTopic::Frame);
  message.payload = line.substr(at + marker.size(), line.size() - at - marker.size() - tail);
  // Status frames only: what the hello frame says is in the axis's state ("firmware").
  if (message.payload.rfind("{\"type\":\"status\"", 0) != 0) {
    PublishAxis(axis);
    return;
  }
  Send(message);
  if (!data.contains("frame") || !data.at("frame").is_object()) return;
  const std::string key = StateKey(data.at("frame"));
  if (stateKeys[axis] != key) PublishAxis(axis);
}

// ---- Broker ----

Broker::Broker(boost::asio::io_context &loop, Service &service, BrokerSettings settings,
               std::function<void(const std::string &)> say)
    : link_(std::make_shared<Link>(loop, service, std::move(settings), std::move(say))) {}

Broker::~Broker() {
  Close();
}

int Broker::Start() {
  if (link_->settings.url.empty()) return kExitOk;
  return link_->Start();
}

void Broker::Close() {
  link_->Close();
}

void Broker_AddOptions(CLI::App &sub, BrokerSettings &s) {
  BrokerSettings *settings = &s;
  sub.add_option("--broker", settings->url,
                 "also serve on an MQTT broker: mqtt://[USER@]HOST[:PORT] or mqtts://... "
                 "(the password from --broker-password-file or $QUILL_MQTT_PASSWORD)");
  sub.add_option("--rig", settings->rig,
                 "this rig's name on the broker (also its login when the URL names none)");
  sub.add_option("--broker-password-file", settings->passwordFile,
                 "the broker login's password: the file's first line");
  sub.add_option("--broker-ca", settings->caFile,
                 "mqtts: the CA file that signed the broker's certificate");
}

} // namespace quilltool::serve
