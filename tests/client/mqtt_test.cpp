// The MQTT client and the fleet's topics: broker URLs and topics against the cases the
// Python client reads too, then the client against a real mosquitto of the test's own
// (logins, the ACL, presence by will, request and answer, expiry, TLS, reconnection).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"
#include "mqtt.h"
#include "mqtt_broker.h"

namespace {

using fqclient::BrokerError;
using fqclient::MqttClient;
using fqclient::MqttMessage;
using fqclient::MqttOptions;
namespace fleet = fqclient::fleet;

// Bound on any wait for the broker; far beyond what anything takes, even on a loaded machine.
constexpr int kBoundMs = 20000;

nlohmann::json Cases() {
  std::ifstream file(FQ_MQTT_CASES);
  return nlohmann::json::parse(file);
}

// Messages as a handler receives them, for the test's thread to wait on.
class Inbox {
 public:
  MqttClient::Handler Handler() {
    return [this](const MqttMessage &message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
      changed_.notify_all();
    };
  }
  // The next message in order of arrival; throws when none comes within the bound.
  MqttMessage Next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                           [this] { return taken_ < messages_.size(); }))
      throw std::runtime_error("no message came");
    return messages_[taken_++];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MqttMessage> messages_;
  std::size_t taken_ = 0;
};

// Counts calls of a callback, and waits for them.
class Calls {
 public:
  void Note(const std::string &what = "") {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = what;
    changed_.notify_all();
  }
  std::string WaitFor(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                           [&] { return count_ >= count; }))
      throw std::runtime_error("the callback did not come");
    return last_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::string last_;
};

MqttMessage Message(std::string topic, std::string payload, int qos = 1, bool retain = false) {
  MqttMessage message;
  message.topic = std::move(topic);
  message.payload = std::move(payload);
  message.qos = qos;
  message.retain = retain;
  return message;
}

BrokerError::Kind KindOf(const std::function<void()> &action, std::string &message) {
  try {
    action();
  } catch (const BrokerError &e) {
    message = e.what();
    return e.kind();
  }
  throw std::runtime_error("no BrokerError");
}

std::string Where(const testsupport::TestBroker &broker, const std::string &user) {
  return user + "@" + broker.host + ":" + std::to_string(broker.port);
}

TEST(BrokerUrl, ReadAsThePythonClientReadsIt) {
  nlohmann::json cases = Cases();
  for (const auto &c : cases["urls"]) {
    SCOPED_TRACE(c["url"].get<std::string>());
    fqclient::BrokerAddress address = fqclient::ParseBrokerUrl(c["url"].get<std::string>());
    EXPECT_EQ(address.tls, c["tls"]);
    EXPECT_EQ(address.host, c["host"]);
    EXPECT_EQ(address.port, c["port"]);
    EXPECT_EQ(address.user, c["user"]);
    if (c["password"].is_null()) {
      EXPECT_FALSE(address.password);
    } else {
      EXPECT_EQ(address.password.value_or("(none)"), c["password"]);
    }
    EXPECT_EQ(address.rig, c["rig"]);
    EXPECT_EQ(address.axis, c["axis"]);
    EXPECT_EQ(address.Display(), c["display"]);
  }
}

TEST(BrokerUrl, RefusedSayingWhyWithoutThePassword) {
  nlohmann::json cases = Cases();
  for (const auto &c : cases["bad_urls"]) {
    std::string url = c["url"];
    SCOPED_TRACE(url);
    try {
      fqclient::ParseBrokerUrl(url);
      ADD_FAILURE() << "accepted";
    } catch (const fqclient::ArgumentError &e) {
      std::string message = e.what();
      for (const auto &word : c["words"])
        EXPECT_NE(message.find(word.get<std::string>()), std::string::npos) << message;
      if (c.contains("password")) {
        EXPECT_EQ(message.find(c["password"].get<std::string>()), std::string::npos) << message;
      }
    }
  }
}

TEST(BrokerUrl, PasswordFromTheFileThenTheEnvironmentThenTheUrl) {
  EXPECT_EQ(Cases()["password_env"], fqclient::kBrokerPasswordEnv);
  std::string dir = testing::TempDir();
  std::string file = dir + "/mqtt_password_test";
  std::ofstream(file) << "from-file\r\nsecond line\n";
  fqclient::BrokerAddress inUrl = fqclient::ParseBrokerUrl("mqtt://alice:from-url@host");
  std::string env(fqclient::kBrokerPasswordEnv);

  unsetenv(env.c_str());
  EXPECT_EQ(fqclient::BrokerPassword(inUrl, ""), "from-url");
  EXPECT_FALSE(fqclient::BrokerPassword(fqclient::ParseBrokerUrl("mqtt://alice@host"), ""));
  setenv(env.c_str(), "from-env", 1);
  EXPECT_EQ(fqclient::BrokerPassword(inUrl, ""), "from-env");
  EXPECT_EQ(fqclient::BrokerPassword(inUrl, file), "from-file");
  try {
    fqclient::BrokerPassword(inUrl, dir + "/no-such-password-file");
    ADD_FAILURE() << "a missing password file was accepted";
  } catch (const fqclient::ArgumentError &e) {
    EXPECT_NE(std::string(e.what()).find("no-such-password-file"), std::string::npos);
  }
  unsetenv(env.c_str());
}

std::string Topic(const nlohmann::json &c) {
  const std::string call = c["call"];
  const nlohmann::json &a = c["args"];
  if (call == "rig_online") return fleet::RigOnlineTopic(a[0].get<std::string>());
  if (call == "axis") {
    const std::map<std::string, fleet::AxisTopic> kinds{{"online", fleet::AxisTopic::Online},
                                                        {"frame", fleet::AxisTopic::Frame},
                                                        {"state", fleet::AxisTopic::State},
                                                        {"event", fleet::AxisTopic::Event}};
    return fleet::AxisTopicOf(a[0].get<std::string>(), a[1], kinds.at(a[2]));
  }
  if (call == "request")
    return fleet::RequestTopic(a[0].get<std::string>(), a[1].get<std::string>());
  if (call == "request_filter") return fleet::RequestFilter(a[0].get<std::string>());
  if (call == "reply") return fleet::ReplyTopic(a[0].get<std::string>(), a[1].get<std::string>());
  if (call == "client") return fleet::ClientTopic(a[0].get<std::string>(), a[1].get<std::string>());
  if (call == "fleet_filter") return fleet::FleetFilter();
  throw std::runtime_error("unknown call " + call);
}

TEST(FleetTopics, BuiltAsThePythonClientBuildsThem) {
  nlohmann::json cases = Cases();
  EXPECT_EQ(cases["prefix"], fleet::kPrefix);
  for (const auto &c : cases["topics"])
    EXPECT_EQ(Topic(c), c["topic"]) << c.dump();
  for (const auto &c : cases["bad_topics"]) {
    try {
      ADD_FAILURE() << "built " << Topic(c) << " from " << c.dump();
    } catch (const fqclient::ArgumentError &e) {
      for (const auto &word : c["words"])
        EXPECT_NE(std::string(e.what()).find(word.get<std::string>()), std::string::npos)
            << e.what();
    }
  }
}

TEST(FleetTopics, ReadBackByRigsAndFleetViews) {
  nlohmann::json cases = Cases();
  for (const auto &c : cases["request_users"]) {
    auto user = fleet::RequestUser(c["rig"].get<std::string>(), c["topic"].get<std::string>());
    if (c["user"].is_null()) {
      EXPECT_FALSE(user) << c.dump();
    } else {
      EXPECT_EQ(user.value_or("(none)"), c["user"]) << c.dump();
    }
  }
  for (const auto &c : cases["reply_topics"])
    EXPECT_EQ(fleet::IsReplyTopicOf(c["user"].get<std::string>(), c["topic"].get<std::string>()),
              c["ok"])
        << c.dump();
  const std::map<fleet::AxisTopic, std::string> names{{fleet::AxisTopic::Online, "online"},
                                                      {fleet::AxisTopic::Frame, "frame"},
                                                      {fleet::AxisTopic::State, "state"},
                                                      {fleet::AxisTopic::Event, "event"}};
  for (const auto &c : cases["rig_topics"]) {
    auto parsed = fleet::ParseRigTopic(c["topic"].get<std::string>());
    if (c["rig"].is_null()) {
      EXPECT_FALSE(parsed) << c.dump();
      continue;
    }
    ASSERT_TRUE(parsed) << c.dump();
    EXPECT_EQ(parsed->rig, c["rig"]);
    EXPECT_EQ(parsed->axis, c["axis"]);
    EXPECT_EQ(names.at(parsed->kind), c["kind"]);
  }
}

TEST(Reconnection, DelaysDoubleUpToTheBoundLessAQuarterAtMost) {
  struct Case {
    int attempt;
    double unit;
    int delayMs;
  };
  const Case cases[] = {{0, 0.0, 100},  {1, 0.0, 200},  {2, 0.0, 400},
                        {4, 0.0, 1600}, {5, 0.0, 2000}, {60, 0.0, 2000},
                        {0, 0.99, 76},  {3, 0.5, 700},  {60, 0.99, 1505}};
  for (const Case &c : cases)
    EXPECT_EQ(fqclient::ReconnectDelayMs(c.attempt, 100, 2000, c.unit), c.delayMs)
        << "attempt " << c.attempt << " unit " << c.unit;
}

TEST(MqttBroker, LoginRefusedSayingWhyWithoutThePassword) {
  testsupport::TestBroker broker;
  std::string alicePassword = broker.Options("alice").password;
  struct Case {
    const char *name;
    std::string user;
    std::string password;
  };
  const Case cases[] = {{"wrong password", "alice", "x" + alicePassword},
                        {"unknown user", "mallory", "mallorys-secret"},
                        {"no password", "alice", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MqttOptions options = broker.Options("alice");
    options.user = c.user;
    options.password = c.password;
    MqttClient client(options);
    std::string message;
    EXPECT_EQ(KindOf([&] { client.Connect(kBoundMs); }, message), BrokerError::Kind::Refused);
    EXPECT_NE(message.find("refused the login: wrong user name or password"), std::string::npos)
        << message;
    EXPECT_NE(message.find(Where(broker, c.user)), std::string::npos) << message;
    if (!c.password.empty()) {
      EXPECT_EQ(message.find(c.password), std::string::npos) << message;
    }
    EXPECT_FALSE(client.connected());
  }

  broker.Kill();
  MqttClient nobodyThere(broker.Options("alice"));
  std::string message;
  EXPECT_EQ(KindOf([&] { nobodyThere.Connect(kBoundMs); }, message),
            BrokerError::Kind::Unreachable);
  EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
  EXPECT_NE(message.find(Where(broker, "alice")), std::string::npos) << message;
}

TEST(MqttBroker, AclLetsEachWriteOnlyWhatTheRosterAllows) {
  testsupport::TestBroker broker;
  // Inboxes come before the clients that fill them, so that they outlive them.
  Inbox requests, bobsReplies;
  MqttClient rig(broker.Options("rig-a")), alice(broker.Options("alice")),
      bob(broker.Options("bob")), carol(broker.Options("carol"));
  for (MqttClient *client : {&rig, &alice, &bob, &carol})
    client->Connect(kBoundMs);
  rig.Subscribe(fleet::RequestFilter("rig-a"), 1, requests.Handler(), kBoundMs);

  struct Refusal {
    MqttClient &client;
    std::string who;
    std::string topic;
  };
  const Refusal refusals[] = {
      {carol, "carol", fleet::RequestTopic("rig-a", "carol")}, // watches only
      {bob, "bob", fleet::RequestTopic("rig-a", "bob")},       // rig-b only
      {carol, "carol", fleet::RequestTopic("rig-a", "alice")}, // in another's name
      {rig, "rig-a", fleet::RigOnlineTopic("rig-b")},          // another rig's tree
      {alice, "alice", fleet::RigOnlineTopic("rig-a")},        // a rig's tree
      {alice, "alice", fleet::ClientTopic("alice", "not-" + alice.clientId())},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.who + " to " + r.topic);
    std::string message;
    EXPECT_EQ(KindOf([&] { r.client.PublishConfirmed(Message(r.topic, "{}"), kBoundMs); }, message),
              BrokerError::Kind::NotAuthorized);
    EXPECT_NE(message.find("refused " + r.who + " the message to " + r.topic), std::string::npos)
        << message;
  }
  bob.PublishConfirmed(Message(fleet::RequestTopic("rig-b", "bob"), "{}"), kBoundMs);
  alice.PublishConfirmed(Message(fleet::ClientTopic("alice", alice.clientId()), "{}"), kBoundMs);
  // alice's request comes after every refused one: had any of them passed, it came first.
  alice.PublishConfirmed(Message(fleet::RequestTopic("rig-a", "alice"), "marker"), kBoundMs);
  MqttMessage first = requests.Next();
  EXPECT_EQ(first.topic, fleet::RequestTopic("rig-a", "alice"));
  EXPECT_EQ(first.payload, "marker");
  EXPECT_EQ(requests.count(), 1u);

  // Answers are read only by whom they are for.
  bob.Subscribe("fenquill/v1/reply/#", 1, bobsReplies.Handler(), kBoundMs);
  rig.PublishConfirmed(Message(fleet::ReplyTopic("alice", "a1"), "for alice"), kBoundMs);
  rig.PublishConfirmed(Message(fleet::ReplyTopic("bob", "b1"), "for bob"), kBoundMs);
  EXPECT_EQ(bobsReplies.Next().payload, "for bob");
  EXPECT_EQ(bobsReplies.count(), 1u);
}

MqttOptions PresenceOptions(const testsupport::TestBroker &broker) {
  MqttOptions options = broker.Options("rig-a");
  options.will = Message(fleet::RigOnlineTopic("rig-a"), R"({"online":false})", 1, true);
  return options;
}

// carol, watching rig-a's presence from the time she is made.
struct PresenceWatcher {
  explicit PresenceWatcher(const testsupport::TestBroker &broker)
      : client(broker.Options("carol")) {
    client.Connect(kBoundMs);
    client.Subscribe(fleet::RigOnlineTopic("rig-a"), 1, seen.Handler(), kBoundMs);
  }
  Inbox seen; // before the client that fills it, so that it outlives it
  MqttClient client;
};

void ComeOnline(MqttClient &rig) {
  rig.Connect(kBoundMs);
  rig.PublishConfirmed(Message(fleet::RigOnlineTopic("rig-a"), R"({"online":true})", 1, true),
                       kBoundMs);
}

TEST(MqttBroker, PresenceGoesOfflineHoweverTheRigEnds) {
  testsupport::TestBroker broker;
  // A rig in a process of its own, so that kill -9 leaves the broker nothing but the will.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    try {
      MqttClient rig(PresenceOptions(broker));
      ComeOnline(rig);
      (void)!write(ready[1], "r", 1);
      for (;;)
        pause();
    } catch (...) {
      _exit(1);
    }
  }
  pollfd said{ready[0], POLLIN, 0};
  char word = 0;
  ASSERT_TRUE(poll(&said, 1, kBoundMs) == 1 && read(ready[0], &word, 1) == 1 && word == 'r');

  PresenceWatcher watcher(broker);
  Inbox &seen = watcher.seen;
  MqttMessage online = seen.Next();
  EXPECT_EQ(online.payload, R"({"online":true})");
  EXPECT_TRUE(online.retain);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(seen.Next().payload, R"({"online":false})");

  PresenceWatcher late(broker);
  MqttMessage retained = late.seen.Next();
  EXPECT_EQ(retained.payload, R"({"online":false})");
  EXPECT_TRUE(retained.retain);

  {
    MqttClient rig(PresenceOptions(broker));
    ComeOnline(rig);
    EXPECT_EQ(seen.Next().payload, R"({"online":true})");
  } // closed cleanly
  EXPECT_EQ(seen.Next().payload, R"({"online":false})");
}

TEST(MqttBroker, RequestsAreAnsweredThroughTheirResponseTopic) {
  testsupport::TestBroker broker;
  std::vector<MqttMessage> requests; // before the rig that fills it, so that it outlives it
  bool refusedOnItsThread = false;
  MqttClient rig(broker.Options("rig-a")), alice(broker.Options("alice"));
  rig.Connect(kBoundMs);
  alice.Connect(kBoundMs);
  // The rig holds the first request until the second has come, then answers the second first.
  rig.Subscribe(
      fleet::RequestFilter("rig-a"), 1,
      [&](const MqttMessage &request) {
        try { // the acknowledgement would come on this very thread
          rig.PublishConfirmed(Message(fleet::RigOnlineTopic("rig-a"), "{}"), kBoundMs);
        } catch (const fqclient::ArgumentError &) {
          refusedOnItsThread = true;
        }
        requests.push_back(request);
        if (requests.size() < 2) return;
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
          rig.Reply(*it, "answer to " + it->payload);
      },
      kBoundMs);

  std::string reply = fleet::ReplyTopic("alice", alice.clientId());
  std::string answers[2];
  auto ask = [&](int n) {
    MqttMessage question = Message(fleet::RequestTopic("rig-a", "alice"), "q" + std::to_string(n));
    answers[n] = alice.Request(question, reply, kBoundMs).payload;
  };
  std::thread first(ask, 0), second(ask, 1);
  first.join();
  second.join();
  EXPECT_EQ(answers[0], "answer to q0");
  EXPECT_EQ(answers[1], "answer to q1");

  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> correlations;
  for (const MqttMessage &request : requests) {
    EXPECT_EQ(request.responseTopic, reply);
    EXPECT_TRUE(fleet::IsReplyTopicOf("alice", request.responseTopic));
    EXPECT_EQ(fleet::RequestUser("rig-a", request.topic).value_or(""), "alice");
    correlations.insert(request.correlation);
  }
  EXPECT_EQ(correlations.size(), 2u);
  EXPECT_TRUE(refusedOnItsThread);
  EXPECT_EQ(correlations.count(""), 0u);

  // No answer: said, after the bound.
  std::string message;
  EXPECT_EQ(
      KindOf(
          [&] { alice.Request(Message(fleet::RequestTopic("rig-b", "alice"), "?"), reply, 300); },
          message),
      BrokerError::Kind::NoAnswer);
  EXPECT_NE(message.find("no answer to the request on fenquill/v1/request/rig-b/alice"),
            std::string::npos)
      << message;
}

TEST(MqttBroker, AnExpiredMessageIsNotDelivered) {
  testsupport::TestBroker broker;
  MqttClient rig(broker.Options("rig-a"));
  rig.Connect(kBoundMs);
  auto state = [](int axis) { return fleet::AxisTopicOf("rig-a", axis, fleet::AxisTopic::State); };
  MqttMessage shortLived = Message(state(1), "1", 1, true),
              longLived = Message(state(2), "2", 1, true);
  shortLived.expiryS = 1;
  longLived.expiryS = 600;
  rig.PublishConfirmed(shortLived, kBoundMs);
  rig.PublishConfirmed(longLived, kBoundMs);
  rig.PublishConfirmed(Message(state(3), "3", 1, true), kBoundMs);
  // The broker counts expiry in whole seconds of its own clock: after 2.5 s the first message
  // has expired however the second was rounded. This waits for the state under test; nothing
  // below is judged by time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  Inbox seen;
  MqttClient carol(broker.Options("carol"));
  carol.Connect(kBoundMs);
  carol.Subscribe("fenquill/v1/rig/rig-a/+/state", 1, seen.Handler(), kBoundMs);
  // A live message after the retained ones: once it is in, every retained one has come.
  rig.PublishConfirmed(Message(state(4), "live"), kBoundMs);
  std::map<std::string, MqttMessage> got;
  for (;;) {
    MqttMessage message = seen.Next();
    got[message.payload] = message;
    if (message.payload == "live") break;
  }
  EXPECT_EQ(got.count("1"), 0u) << "the expired message was delivered";
  ASSERT_EQ(got.count("2"), 1u);
  ASSERT_EQ(got.count("3"), 1u);
  ASSERT_TRUE(got["2"].expiryS);
  EXPECT_GE(*got["2"].expiryS, 590u);
  EXPECT_LE(*got["2"].expiryS, 600u);
  EXPECT_FALSE(got["3"].expiryS);
}

TEST(MqttBroker, TlsWithTheBrokersCaOnly) {
  testsupport::TestBroker broker(true);
  MqttOptions options = broker.Options("alice");
  options.tls = true;
  options.host = "localhost";
  options.port = broker.tlsPort;
  options.caFile = broker.caFile;
  MqttClient alice(options);
  alice.Connect(kBoundMs);
  alice.PublishConfirmed(Message(fleet::ClientTopic("alice", alice.clientId()), "{}"), kBoundMs);

  for (std::string caFile : {broker.otherCaFile, std::string()}) {
    SCOPED_TRACE(caFile.empty() ? "the system's CAs" : "another CA");
    options.caFile = caFile;
    MqttClient stranger(options);
    std::string message;
    EXPECT_EQ(KindOf([&] { stranger.Connect(kBoundMs); }, message), BrokerError::Kind::Tls);
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    EXPECT_NE(message.find("alice@localhost:" + std::to_string(broker.tlsPort)), std::string::npos)
        << message;
  }
}

TEST(MqttBroker, ReconnectsAfterTheBrokerRestartsAndRefusesToSendMeanwhile) {
  testsupport::TestBroker broker;
  Calls lost, restored;
  Inbox seen;
  MqttOptions options = broker.Options("carol");
  options.onLost = [&](const std::string &why) { lost.Note(why); };
  options.onRestored = [&] { restored.Note(); };
  MqttClient carol(options);
  carol.Connect(kBoundMs);
  carol.Subscribe(fleet::FleetFilter(), 0, seen.Handler(), kBoundMs);

  broker.Kill();
  EXPECT_EQ(lost.WaitFor(1), "the connection was lost");
  EXPECT_FALSE(carol.connected());
  std::string message;
  EXPECT_EQ(
      KindOf([&] { carol.Publish(Message(fleet::ClientTopic("carol", carol.clientId()), "{}")); },
             message),
      BrokerError::Kind::NotConnected);
  EXPECT_NE(message.find("not connected to the broker at " + Where(broker, "carol")),
            std::string::npos)
      << message;

  broker.Start();
  restored.WaitFor(1);
  EXPECT_TRUE(carol.connected());
  MqttClient rig(broker.Options("rig-a"));
  rig.Connect(kBoundMs);
  rig.PublishConfirmed(Message(fleet::RigOnlineTopic("rig-a"), R"({"online":true})", 1, true),
                       kBoundMs);
  EXPECT_EQ(seen.Next().topic, fleet::RigOnlineTopic("rig-a")); // the subscription was renewed
  EXPECT_EQ(lost.count(), 1);
  EXPECT_EQ(restored.count(), 1);
}

TEST(MqttBroker, NothingHandedOverBeforeAnOutageIsSentAfterIt) {
  testsupport::TestBroker broker;
  Calls lost, restored;
  Inbox requests;
  MqttOptions options = broker.Options("alice");
  options.onLost = [&](const std::string &why) { lost.Note(why); };
  options.onRestored = [&] { restored.Note(); };
  MqttClient alice(options);
  alice.Connect(kBoundMs);

  // A frozen broker takes the message into its socket and never acknowledges it.
  broker.Pause();
  std::string message;
  MqttMessage late = Message(fleet::RequestTopic("rig-b", "alice"), "late", 1, true);
  EXPECT_EQ(KindOf([&] { alice.PublishConfirmed(late, 300); }, message),
            BrokerError::Kind::NoAnswer);
  broker.Kill();
  lost.WaitFor(1);
  broker.Start();
  restored.WaitFor(1);
  // Acknowledged: everything alice sent on this connection before it has been taken in.
  alice.PublishConfirmed(Message(fleet::RequestTopic("rig-a", "alice"), "since"), kBoundMs);

  // Had the message been sent again, it would be retained now, and come first.
  MqttClient rig(broker.Options("rig-b"));
  rig.Connect(kBoundMs);
  rig.Subscribe(fleet::RequestFilter("rig-b"), 1, requests.Handler(), kBoundMs);
  alice.PublishConfirmed(Message(fleet::RequestTopic("rig-b", "alice"), "marker"), kBoundMs);
  EXPECT_EQ(requests.Next().payload, "marker");
}

} // namespace
