// A connection to an MQTT broker (MQTT 5, through libmosquitto): broker URLs, the password's
// sources, and one RAII client with its own network thread and reconnection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace fqclient {

// The environment variable a broker password may come from.
inline constexpr std::string_view kBrokerPasswordEnv = "QUILL_MQTT_PASSWORD";
inline constexpr int kMqttPort = 1883;
inline constexpr int kMqttsPort = 8883;

// mqtt://[USER[:PASS]@]HOST[:PORT][/RIG[/AXIS]] or mqtts://... (TLS). USER and PASS may be
// percent-encoded; HOST is a name, an IPv4 address or a bracketed IPv6 address; the port
// defaults to 1883 (mqtt) or 8883 (mqtts).
struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = kMqttPort;
  std::string user;                    // empty: none given
  std::optional<std::string> password; // only when the URL carries one
  std::string rig;                     // empty: none given
  std::string axis;                    // a number from 1 or a configured name; empty: none

  // The address as messages show it, never with the password: "alice@host:1883/rig-a/1".
  std::string Display() const;
};

// Throws ArgumentError saying what is wrong; its message never repeats the password.
BrokerAddress ParseBrokerUrl(std::string_view url);

// The broker password: the first line of passwordFile when one is named (ArgumentError when
// it cannot be read), else $QUILL_MQTT_PASSWORD when set, else the URL's; nullopt when none.
std::optional<std::string> BrokerPassword(const BrokerAddress &address,
                                          const std::string &passwordFile);

// The broker could not be reached, refused us, or something sent through it failed. A
// TransportError, so programs treat it as any connection that cannot be made.
class BrokerError : public TransportError {
 public:
  enum class Kind {
    Unreachable,   // no connection (name unknown, refused, timed out)
    Refused,       // the broker refused the login (user name or password, not authorized)
    Tls,           // the TLS handshake failed (certificate, CA file)
    NotAuthorized, // the broker's ACL refused a publish or a subscription
    NotConnected,  // sent while the connection is down
    Lost,          // the connection went down while waiting
    NoAnswer,      // a request got no answer in time
  };
  BrokerError(Kind kind, const std::string &message);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One MQTT message, sent or received. correlation is binary; expiryS is the message expiry
// interval in seconds (on a received message what is left of it).
struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::string responseTopic;
  std::string correlation;
  std::optional<std::uint32_t> expiryS;
};

struct MqttOptions {
  std::string host = "127.0.0.1";
  int port = kMqttPort;
  bool tls = false;
  std::string caFile; // with tls: the CA that signed the broker's certificate; empty: the system's
  std::string user;
  std::string password;            // never logged, never part of a message
  std::string clientId;            // empty: a fresh "fq-" and 16 hex digits
  int keepaliveS = 10;             // libmosquitto's least is 5
  std::optional<MqttMessage> will; // published by the broker when this client goes
  int reconnectMinMs = 100;        // the first retry's delay after a lost connection
  int reconnectMaxMs = 2000;       // the bound the doubling delays stop at
  // Both run on the client's thread: keep them short, and call nothing that waits on it
  // (Close() and Connect() do; publishing does not).
  std::function<void(const std::string &why)> onLost; // the connection went down
  std::function<void()> onRestored;                   // up again, subscriptions renewed
};

// Options for address (its host, port, TLS and user) with the password and CA file given.
MqttOptions MqttOptionsFor(const BrokerAddress &address, std::optional<std::string> password,
                           std::string caFile);

// The delay before reconnection attempt `attempt` (0 first): min doubled per attempt up to
// max, less up to a quarter at random (unit in [0,1)) so that rigs that lost one broker do not
// all come back in the same millisecond.
int ReconnectDelayMs(int attempt, int minMs, int maxMs, double unit);

// A client of one broker. Connect() makes the first connection or throws; after that a lost
// connection is retried for ever with bounded delays (onLost, then onRestored), and every
// subscription is made again on each new connection. Each connection starts a fresh session:
// nothing sent or queued before an outage goes out after it, so no request is ever sent late.
// Handlers run on the client's thread, one at a time; one that throws is reported on stderr.
// What a handler uses must outlive the client, or the client be closed before it goes.
// Close() (or the destructor) ends the connection cleanly; with a will set the broker publishes it
// then too, so presence reads "offline" however the client goes.
class MqttClient {
 public:
  using Handler = std::function<void(const MqttMessage &)>;

  explicit MqttClient(MqttOptions options);
  ~MqttClient();
  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  // Throws BrokerError (Unreachable, Refused, Tls) when the broker does not accept us within
  // timeoutMs.
  void Connect(int timeoutMs);
  void Close();

  bool connected() const;
  const std::string &clientId() const { return clientId_; }

  // Subscribes filter and waits for the broker's answer; BrokerError when it refuses.
  void Subscribe(const std::string &filter, int qos, Handler handler, int timeoutMs);
  // Hands message to the connection; BrokerError (NotConnected) while it is down.
  void Publish(const MqttMessage &message);
  // As Publish, then for QoS 1 waits for the broker's acknowledgement: BrokerError
  // (NotAuthorized) when the broker's ACL refused it.
  void PublishConfirmed(const MqttMessage &message, int timeoutMs);
  // Sends request with replyTopic as its response topic and fresh correlation data, and
  // returns the answer that carries the same correlation data (BrokerError NoAnswer when none
  // came within timeoutMs). replyTopic is subscribed on first use.
  MqttMessage Request(MqttMessage request, const std::string &replyTopic, int timeoutMs);
  // Answers request on its response topic with its correlation data (QoS 1).
  void Reply(const MqttMessage &request, std::string payload);

 private:
  struct Subscription {
    int id; // the MQTT 5 subscription identifier deliveries carry
    std::string filter;
    int qos;
    std::shared_ptr<Handler> handler;
  };
  struct AckBook;
  struct Sent {
    int mid;
    unsigned outage; // outage_ when it was handed over
  };
  enum class Phase { Idle, Connecting, Up, Down, Closing };

  static void OnConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
  static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
  static void OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *);
  static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                          const mosquitto_property *);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                        const mosquitto_property *props);
  static void OnLog(mosquitto *, void *self, int level, const char *text);

  void Prepare(); // a fresh libmosquitto session with every option applied
  void Run();     // the client's thread
  bool Reconnect();
  void Down(const std::string &why);
  int SendSubscribe(const Subscription &subscription);
  std::unique_lock<std::mutex> HandleLock(); // handleMutex_, unless on the client's thread
  Sent Send(const MqttMessage &message);
  int WaitAck(std::unique_lock<std::mutex> &lock, AckBook &book, Sent sent, int timeoutMs,
              const std::string &what);
  void Answer(const MqttMessage &answer);
  [[noreturn]] void NotConnected() const;
  std::string Where() const;
  std::string ConnectionProblem(int rc) const;

  MqttOptions options_;
  std::string clientId_;
  // Held while a libmosquitto call uses the handle from outside the client's thread, and
  // while that thread starts a fresh session on it. Never taken while mutex_ is held.
  std::mutex handleMutex_;
  mosquitto *mosq_ = nullptr;
  std::thread thread_;
  std::atomic<std::thread::id> clientThread_;
  std::string tlsDetail_; // the last TLS error libmosquitto reported (the client's thread)

  mutable std::mutex mutex_; // everything below
  std::condition_variable changed_;
  Phase phase_ = Phase::Idle;
  std::chrono::steady_clock::time_point closeBy_;
  unsigned outage_ = 0; // counts the connections lost
  int attempts_ = 0;    // reconnection attempts since the last connection was made
  std::string failure_; // why the first connection failed, or why the last one went down
  BrokerError::Kind failureKind_ = BrokerError::Kind::Unreachable;
  int nextSubscriptionId_ = 1;
  std::vector<Subscription> subscriptions_;
  std::unique_ptr<AckBook> publishAcks_;
  std::unique_ptr<AckBook> subscribeAcks_;
  std::vector<std::string> replyTopics_;
  std::map<std::string, std::optional<MqttMessage>> answers_; // by correlation data
  std::uint64_t requests_ = 0;
  std::mt19937_64 random_;
};

} // namespace fqclient
