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

#include "api_session.h"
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
  // A broker client's session with the server, the same as a local program's. Its answers
  // come back by the id each request is given here, which leads to the MQTT request they
  // answer (its response topic and correlation data) and to the client's own id.
  struct Member : public ApiPeer {
    struct Waiting {
      fqclient::MqttMessage request;
      json id;     // the client's
      bool logged; // said on the terminal with its outcome
      std::string what;
    };
    Link &link;
    const std::string key; // alice/laptop
    std::map<std::uint64_t, Waiting> waiting;
    std::uint64_t calls = 0;
    std::shared_ptr<ApiSession> session;

    Member(Link &l, const std::string &k)
        : link(l), key(k), session(std::make_shared<ApiSession>(l.service, *this, "broker", k)) {}
    ~Member() override { session->End(); }
    bool Send(const std::shared_ptr<const std::string> &message) override;
    void Close(const std::string &) override {}
    // As others see it: "broker 3 (alice/laptop)".
    std::string name() const { return session->joined().name + " (" + key + ")"; }
  };

  boost::asio::io_context &loop;
  Service &service;
  BrokerSettings settings;
  std::function<void(const std::string &)> say;
  std::string rig;
  std::unique_ptr<fqclient::MqttClient> mqtt;
  bool up = false;
  bool closed = false;
  std::map<std::string, std::unique_ptr<Member>> members; // by Sender::Name()
  std::map<std::string, bool> online;                     // clients' presence, by Sender::Name()
  std::map<int, std::string> stateKeys;                   // by axis: the last state published
  std::map<int, std::string> presences;                   // by axis: the last presence published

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
  void Carry(const fqclient::MqttMessage &asked, const Sender &sender, Call call);
  void Answer(const fqclient::MqttMessage &request, const json &id, const Outcome &outcome);
  void Answer(const fqclient::MqttMessage &request, const json &answer);
  Member &MemberFor(const Sender &sender);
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
    if (rig.empty())
      throw fqclient::ArgumentError("--broker needs --rig NAME (or /RIG in its URL)");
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
  members.clear(); // each session ends: whatever it asked for and no axis took up is dropped
  online.clear();  // read again, retained, when the subscription is renewed
}

// A client's presence: its will arriving ends its control at once (its motion stops).
void Broker::Link::OnPresence(const fqclient::MqttMessage &message) {
  const std::string prefix = std::string(fleet::kPrefix) + "/client/";
  const std::string levels = message.topic.substr(prefix.size());
  const std::size_t slash = levels.find('/');
  if (slash == std::string::npos) return;
  const Sender sender{levels.substr(0, slash), levels.substr(slash + 1)};
  // Any login may write its own presence: only a short one is read, as a request would be.
  const json presence = message.payload.size() <= kLongestBody
                            ? json::parse(message.payload, nullptr, false)
                            : json();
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
  say("broker: " + found->second->name() + " " + why + ": its control ends");
  members.erase(found);
}

Broker::Link::Member &Broker::Link::MemberFor(const Sender &sender) {
  const std::string key = sender.Name();
  std::unique_ptr<Member> &member = members[key];
  if (!member) member = std::make_unique<Member>(*this, key);
  return *member;
}

// An answer (by the id it was given here) goes back to its request's sender; events are not
// sent this way: everyone reads them on the rig's topics.
bool Broker::Link::Member::Send(const std::shared_ptr<const std::string> &message) {
  json answer = json::parse(*message, nullptr, false);
  if (!answer.is_object() || !answer.contains("id") || !answer.at("id").is_number_unsigned())
    return true;
  const auto found = waiting.find(answer.at("id").get<std::uint64_t>());
  if (found == waiting.end()) return true;
  Waiting done = std::move(found->second);
  waiting.erase(found);
  answer["id"] = done.id;
  if (done.logged) {
    const json &error = answer.contains("error") ? answer.at("error") : json();
    link.say("broker: " + name() + " " + done.what + ": " +
             (error.is_object() ? error.value("code", "") + " (" + error.value("message", "") + ")"
                                : answer.value("result", json()).dump()));
  }
  link.Answer(done.request, answer);
  return true;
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

void Broker::Link::Carry(const fqclient::MqttMessage &asked, const Sender &sender, Call call) {
  Request &request = call.request;
  const std::int64_t now = UnixMs();
  if (StartsMotion(request.verb) && (!call.expiresMs || *call.expiresMs < now)) {
    const std::string why =
        call.expiresMs
            ? "expired " + std::to_string(now - *call.expiresMs) + " ms ago: nothing was sent"
            : "a motion request through the broker carries \"expires\" (Unix ms)";
    say("broker: " + sender.Name() + " " + std::string(request.method) + " refused: " + why);
    Answer(asked, call.id, Outcome::Fail(ErrorCode::Expired, why));
    return;
  }
  if (request.verb == Verb::Take && !online.count(sender.Name())) {
    Answer(asked, call.id,
           Outcome::Fail(ErrorCode::Forbidden,
                         "publish {\"online\":true} on " +
                             fleet::ClientTopic(sender.user, sender.client) +
                             " (with the same as your will) before taking control"));
    return;
  }
  if (sender.client.empty()) { // a STOP from a client that named no reply topic
    say("broker: " + sender.user + " " + std::string(request.method) + " axis " +
        std::to_string(request.axis));
    service.Call(request, [](Outcome) {});
    return;
  }
  if (request.verb == Verb::Keep && !members.count(sender.Name())) return; // holds nothing
  Member &member = MemberFor(sender);
  json message = json::parse(asked.payload);
  const std::uint64_t n = ++member.calls;
  member.waiting[n] = {asked, call.id, Logged(request.verb),
                       std::string(request.method) +
                           (request.axis >= 0 ? " axis " + std::to_string(request.axis) : "") +
                           " " + message.value("params", json::object()).dump()};
  if (request.verb == Verb::Keep) member.waiting[n].request.responseTopic.clear(); // no answer
  message["id"] = n;
  message.erase("expires");
  // A broker client is known by its login and client id, which no label replaces.
  if (request.verb == Verb::Identify && message.contains("params"))
    message["params"].erase("label");
  member.session->Handle(message.dump());
}

void Broker::Link::Answer(const fqclient::MqttMessage &request, const json &id,
                          const Outcome &outcome) {
  Answer(request, AnswerMessage(id, outcome));
}

void Broker::Link::Answer(const fqclient::MqttMessage &request, const json &answer) {
  if (request.responseTopic.empty() || closed || !up) return;
  try {
    mqtt->Reply(request, answer.dump());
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
