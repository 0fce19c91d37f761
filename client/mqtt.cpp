// The MQTT client: libmosquitto's MQTT 5 calls behind one object with its own thread.
#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

namespace fqclient {

namespace {

using Clock = std::chrono::steady_clock;

// How long Close() lets the DISCONNECT take before the thread gives the connection up.
constexpr int kCloseBoundMs = 1000;
// The thread's wait for network events; a publish from another thread wakes it at once.
constexpr int kLoopWaitMs = 1000;
// Acknowledgements that came before their sender asked for them, kept this many.
constexpr std::size_t kEarlyAcks = 256;

// The static local makes mosquitto_lib_init() run once per process, even when several clients are
// constructed at the same time on different threads.
void InitLibrary() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

// A property list that frees itself.
class Properties {
 public:
  Properties() = default;
  ~Properties() { mosquitto_property_free_all(&list_); }
  Properties(const Properties &) = delete;
  Properties &operator=(const Properties &) = delete;

  // The message's MQTT 5 properties: response topic, correlation data, expiry.
  explicit Properties(const MqttMessage &message) {
    // An empty topic or correlation adds no property at all, so the receiver sees it as absent.
    if (!message.responseTopic.empty())
      mosquitto_property_add_string(&list_, MQTT_PROP_RESPONSE_TOPIC,
                                    message.responseTopic.c_str());
    if (!message.correlation.empty())
      mosquitto_property_add_binary(&list_, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                    static_cast<std::uint16_t>(message.correlation.size()));
    // Tests whether an expiry was given, not its value, so an expiry of 0 is still sent.
    if (message.expiryS)
      mosquitto_property_add_int32(&list_, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *message.expiryS);
  }

  mosquitto_property **out() { return &list_; }
  mosquitto_property *get() const { return list_; }
  // Gives up ownership: list_ becomes null and the destructor then has nothing to free.
  mosquitto_property *release() { return std::exchange(list_, nullptr); }

 private:
  mosquitto_property *list_ = nullptr;
};

// Copies everything out of raw and props, because libmosquitto owns them and frees them after the
// callback. The identifiers are appended to subscriptionIds; there can be several, since one
// delivery may answer overlapping subscriptions.
MqttMessage Received(const mosquitto_message &raw, const mosquitto_property *props,
                     std::vector<int> &subscriptionIds) {
  MqttMessage message;
  message.topic = raw.topic;
  // An empty payload may come with a null pointer, so it is not touched then.
  if (raw.payloadlen > 0)
    message.payload.assign(static_cast<const char *>(raw.payload),
                           static_cast<std::size_t>(raw.payloadlen));
  message.qos = raw.qos;
  message.retain = raw.retain;
  for (const mosquitto_property *p = props; p != nullptr; p = mosquitto_property_next(p)) {
    int id = mosquitto_property_identifier(p);
    if (id == MQTT_PROP_RESPONSE_TOPIC) {
      char *topic = nullptr;
      // The read functions hand back a malloc'ed copy, hence the free() below. The pointer stays
      // null when the read fails, and the field is then left empty.
      mosquitto_property_read_string(p, id, &topic, false);
      if (topic != nullptr) message.responseTopic = topic;
      std::free(topic);
    } else if (id == MQTT_PROP_CORRELATION_DATA) {
      void *data = nullptr;
      std::uint16_t length = 0;
      mosquitto_property_read_binary(p, id, &data, &length, false);
      if (data != nullptr) message.correlation.assign(static_cast<const char *>(data), length);
      std::free(data);
    } else if (id == MQTT_PROP_MESSAGE_EXPIRY_INTERVAL) {
      std::uint32_t expiry = 0;
      mosquitto_property_read_int32(p, id, &expiry, false);
      message.expiryS = expiry;
    } else if (id == MQTT_PROP_SUBSCRIPTION_IDENTIFIER) {
      std::uint32_t subscription = 0;
      mosquitto_property_read_varint(p, id, &subscription, false);
      subscriptionIds.push_back(static_cast<int>(subscription));
    }
  }
  return message;
}

// Fits a library message into the middle of a sentence: "The connection was lost." becomes "the
// connection was lost". Adding 32 turns an ASCII capital into its small letter; other first
// characters stay as they are.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Runs a caller's callback on the client's thread. An exception must not unwind through
// libmosquitto's C frames: it is reported on stderr and the thread goes on.
template <typename F>
void Guarded(const std::string &what, F &&callback) {
  try {
    callback();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "mqtt: %s failed: %s\n", what.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "mqtt: %s failed\n", what.c_str());
  }
}

// Always 16 digits, padded with zeros, plus the terminator: 255 gives "00000000000000ff".
std::string HexOf(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

} // namespace

BrokerError::BrokerError(Kind kind, const std::string &message)
    : TransportError(message), kind_(kind) {}

// The URL's own password is not looked at here; the caller passes the one it chose. No password
// becomes an empty one, which Prepare() hands to libmosquitto as null.
MqttOptions MqttOptionsFor(const BrokerAddress &address, std::optional<std::string> password,
                           std::string caFile) {
  MqttOptions options;
  options.host = address.host;
  options.port = address.port;
  options.tls = address.tls;
  options.caFile = std::move(caFile);
  options.user = address.user;
  options.password = password.value_or("");
  return options;
}

// With min 100 and max 2000, attempt 3 doubles three times to 800, and unit 0.5 takes off 800 *
// 0.5 / 4 = 100, leaving 700. Attempt 5 reaches 3200 and is cut to 2000 before the random part
// comes off. The loop stops as soon as max is reached, so a large attempt number neither overflows
// nor costs time.
int ReconnectDelayMs(int attempt, int minMs, int maxMs, double unit) {
  long long delay = minMs;
  for (int i = 0; i < attempt && delay < maxMs; ++i)
    delay *= 2;
  delay = std::min<long long>(delay, maxMs);
  return static_cast<int>(delay - static_cast<long long>(static_cast<double>(delay) * unit / 4));
}

// The acknowledgements of one kind: waited for by message id. One that comes before its
// sender has the id (the network thread can be quicker) is kept a while for it.
struct MqttClient::AckBook {
  // An entry exists from Expect() until WaitAck() erases it; nullopt means still unanswered.
  std::map<int, std::optional<int>> waiting; // message id -> reason code once it came
  std::deque<std::pair<int, int>> early;

  void Came(int mid, int reason) {
    auto it = waiting.find(mid);
    if (it != waiting.end()) {
      it->second = reason;
      return;
    }
    // Publish() and the resubscriptions in OnConnect() never call Expect(), so their
    // acknowledgements end up here unclaimed. The bound keeps them from piling up; the oldest goes
    // first.
    early.emplace_back(mid, reason);
    if (early.size() > kEarlyAcks) early.pop_front();
  }
  // Starts the wait for mid. If its acknowledgement is already in early, the entry is filled at
  // once and WaitAck() returns without sleeping.
  void Expect(int mid) {
    auto it = std::find_if(early.begin(), early.end(), [mid](auto &e) { return e.first == mid; });
    waiting[mid] = it == early.end() ? std::nullopt : std::optional<int>(it->second);
    if (it != early.end()) early.erase(it);
  }
};

// Checks the options before anything is allocated. The libmosquitto handle is not made here but by
// Prepare() on the first Connect().
MqttClient::MqttClient(MqttOptions options)
    : options_(std::move(options)), random_(std::random_device{}()) {
  if (options_.keepaliveS < 5) throw ArgumentError("the MQTT keepalive is at least 5 s");
  // The password goes to libmosquitto as a C string, which would end at the first NUL.
  if (options_.password.find('\0') != std::string::npos)
    throw ArgumentError("the password holds a NUL byte, which cannot be sent");
  if (options_.reconnectMinMs < 1 || options_.reconnectMaxMs < options_.reconnectMinMs)
    throw ArgumentError("reconnection delays: 1 <= min <= max");
  clientId_ = options_.clientId.empty() ? "fq-" + HexOf(random_()) : options_.clientId;
  publishAcks_ = std::make_unique<AckBook>();
  subscribeAcks_ = std::make_unique<AckBook>();
  InitLibrary();
}

// Close() must come first: it joins the thread that still uses mosq_, and only then can the handle
// be destroyed.
MqttClient::~MqttClient() {
  Close();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

// An IPv6 host gets brackets so that its colons stay apart from the port's: "alice@[::1]:1883".
// Reads only options_, which does not change after construction, so it may be called with or
// without mutex_.
std::string MqttClient::Where() const {
  std::string where = options_.user.empty() ? "" : options_.user + "@";
  where += options_.host.find(':') == std::string::npos ? options_.host : "[" + options_.host + "]";
  return where + ":" + std::to_string(options_.port);
}

// Both callers hold handleMutex_, because this resets the handle that other threads publish
// through. Connect() lets its exceptions out; Reconnect() catches them and tries again later.
void MqttClient::Prepare() {
  if (mosq_ == nullptr) {
    // The true asks for a clean start; this comes back to each static callback as self.
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (mosq_ == nullptr) throw BrokerError(BrokerError::Kind::Unreachable, "out of memory");
  } else {
    // Puts the existing handle back to its initial state, so every option and callback below has
    // to be set again.
    mosquitto_reinitialise(mosq_, clientId_.c_str(), true, this);
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Tells libmosquitto that calls come from several threads although its own loop thread is not
  // used.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_v5_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_subscribe_v5_callback_set(mosq_, &MqttClient::OnSubscribe);
  mosquitto_message_v5_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
  if (!options_.user.empty())
    mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                              options_.password.empty() ? nullptr : options_.password.c_str());
  if (options_.tls) {
    const char *caFile = options_.caFile.empty() ? nullptr : options_.caFile.c_str();
    // libmosquitto needs a CA file or a CA directory, so without a file the system's directory is
    // named.
    int rc = mosquitto_tls_set(mosq_, caFile, caFile == nullptr ? "/etc/ssl/certs" : nullptr,
                               nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw ArgumentError("cannot use the CA file " + options_.caFile + ": " +
                          mosquitto_strerror(rc));
  }
  if (options_.will) {
    const MqttMessage &will = *options_.will;
    // When the call below fails, props still owns the list and frees it as the exception leaves.
    Properties props(will);
    int rc = mosquitto_will_set_v5(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                   will.payload.data(), will.qos, will.retain, props.get());
    if (rc != MOSQ_ERR_SUCCESS)
      throw ArgumentError("the will on " + will.topic + ": " + mosquitto_strerror(rc));
    props.release(); // the will owns them now
  }
}

// Must be called right after the failing libmosquitto call, before anything else can change errno.
// The callers set errno to 0 before that call, so an old value is not reported.
std::string MqttClient::ConnectionProblem(int rc) const {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
    return "TLS failed" + (tlsDetail_.empty() ? "" : ": " + tlsDetail_);
  if (rc == MOSQ_ERR_CONN_LOST) return "the connection was lost";
  if (rc == MOSQ_ERR_KEEPALIVE) return "the broker stopped answering (keepalive)";
  return LowerFirst(mosquitto_strerror(rc));
}

void MqttClient::Connect(int timeoutMs) {
  if (thread_.joinable()) thread_.join(); // a failed attempt's thread has ended
  // Where both locks are needed, handleMutex_ is taken before mutex_, here and in Subscribe() and
  // Send().
  std::unique_lock handle(handleMutex_);
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Idle) throw ArgumentError("already connected");
  }
  Prepare();
  tlsDetail_.clear();
  errno = 0;
  int rc =
      mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    auto kind = rc == MOSQ_ERR_TLS ? BrokerError::Kind::Tls : BrokerError::Kind::Unreachable;
    throw BrokerError(kind, "cannot reach the broker at " + Where() + ": " + ConnectionProblem(rc));
  }
  // mutex_ stays held from here until wait_for() releases it, so the new thread cannot report a
  // result before this one is waiting for it.
  std::unique_lock lock(mutex_);
  phase_ = Phase::Connecting;
  failure_.clear();
  thread_ = std::thread(&MqttClient::Run, this);
  // Close() below takes handleMutex_ itself, so keeping it would deadlock this thread on a failed
  // attempt.
  handle.unlock();
  // The wait ends on Up, on Idle when Run() gave the attempt up, or on Closing. A refusal in
  // OnConnect() does not end it by itself: the phase changes once the loop returns its error.
  bool answered = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return phase_ != Phase::Connecting; });
  if (phase_ == Phase::Up) return;
  // Copied while mutex_ is held, since it has to be released before Close(), which locks it again.
  std::string why = failure_;
  BrokerError::Kind kind = failureKind_;
  lock.unlock();
  // Joins the thread and returns to Idle, so that Connect() can be called again after the failure.
  Close();
  if (!answered)
    throw BrokerError(
        BrokerError::Kind::Unreachable,
        "no answer from the broker at " + Where() + " within " + std::to_string(timeoutMs) + " ms");
  throw BrokerError(kind, why);
}

void MqttClient::Close() {
  {
    std::lock_guard lock(mutex_);
    // Idle with a joinable thread is a failed first attempt whose thread has yet to be joined, so
    // that case goes on.
    if (phase_ == Phase::Idle && !thread_.joinable()) return;
    if (phase_ != Phase::Closing)
      closeBy_ = Clock::now() + std::chrono::milliseconds(kCloseBoundMs);
    phase_ = Phase::Closing;
    // Wakes Reconnect() from its delay and any WaitAck(), which then reports the connection as
    // lost.
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    {
      std::lock_guard handle(handleMutex_);
      // With a will, the broker publishes it on this clean end too: presence goes offline.
      mosquitto_disconnect_v5(mosq_, options_.will ? MQTT_RC_DISCONNECT_WITH_WILL_MSG : 0, nullptr);
    }
    // Neither mutex may be held here: Run() takes mutex_ on each pass and Reconnect() takes
    // handleMutex_, so the join would never return.
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  // subscriptions_ is left as it is, so a later Connect() makes the same subscriptions again
  // through OnConnect().
  phase_ = Phase::Idle;
}

// Only a snapshot: the connection can go down right after, so senders still have to expect
// NotConnected.
bool MqttClient::connected() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Up;
}

// On the client's thread the returned lock is empty. Callers that release it early must check
// owns_lock() first, since unlocking an empty lock throws.
std::unique_lock<std::mutex> MqttClient::HandleLock() {
  // The client's own thread is the one that starts fresh sessions, so a handler that
  // publishes needs no lock; taking it there would invert libmosquitto's own lock order.
  if (std::this_thread::get_id() == clientThread_.load()) return {};
  return std::unique_lock(handleMutex_);
}

// Drives libmosquitto, whose network callbacks run inside mosquitto_loop() here. The thread ends
// when Close() is under way, when the first connection fails, or when Reconnect() is interrupted
// by Close(); any other error leads to Down() and a new attempt.
void MqttClient::Run() {
  // Set before the first loop call, so that callbacks are recognised as running on this thread.
  clientThread_ = std::this_thread::get_id();
  for (;;) {
    errno = 0;
    int rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
    // Built before the lock is taken, while errno still belongs to the loop call.
    std::string problem = rc == MOSQ_ERR_SUCCESS ? "" : ConnectionProblem(rc);
    {
      std::lock_guard lock(mutex_);
      // While closing, an error is the expected end of the connection. The time bound covers a
      // broker that never closes its side; it is checked once per pass, so the thread may stay one
      // more kLoopWaitMs beyond it.
      if (phase_ == Phase::Closing && (rc != MOSQ_ERR_SUCCESS || Clock::now() > closeBy_)) return;
      if (rc == MOSQ_ERR_SUCCESS) continue;
      if (phase_ == Phase::Connecting) {
        // A refusal that OnConnect() recorded is the real cause; the loop's error is then just the
        // broker closing the connection, and must not replace it.
        if (failure_.empty()) {
          failureKind_ =
              rc == MOSQ_ERR_TLS ? BrokerError::Kind::Tls : BrokerError::Kind::Unreachable;
          failure_ = "cannot connect to the broker at " + Where() + ": " + problem;
        }
        // A first connection is not retried: Idle wakes Connect(), which throws the recorded
        // failure.
        phase_ = Phase::Idle;
        changed_.notify_all();
        return;
      }
    }
    Down(problem);
    if (!Reconnect()) return;
  }
}

// Returns true once an attempt has been started, not when it succeeded; OnConnect() or the next
// loop error settles that. Returns false when Close() interrupts the delay.
bool MqttClient::Reconnect() {
  for (;;) {
    std::unique_lock lock(mutex_);
    double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    // attempts_ lives on between calls and goes back to 0 only in OnConnect(). With min 100,
    // broker refusals or failed attempts in a row wait 100, 200, 400 ms and so on, each less its
    // random part.
    auto delay = std::chrono::milliseconds(
        ReconnectDelayMs(attempts_++, options_.reconnectMinMs, options_.reconnectMaxMs, unit));
    if (changed_.wait_for(lock, delay, [this] { return phase_ == Phase::Closing; })) return false;
    // mutex_ has to be released before handleMutex_ is taken; the other order could deadlock with
    // Subscribe() or Send().
    lock.unlock();
    // Keeps other threads from publishing on the handle while it is reset and reconnected. It is
    // released at the end of each round, so they are not held up during the delay.
    std::lock_guard handle(handleMutex_);
    try {
      Prepare();
    } catch (const Error &) {
      continue; // the same options worked before; try again later
    }
    tlsDetail_.clear();
    if (mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepaliveS) ==
        MOSQ_ERR_SUCCESS)
      return true;
  }
}

void MqttClient::Down(const std::string &why) {
  std::function<void(const std::string &)> onLost;
  {
    std::lock_guard lock(mutex_);
    // A failed retry also comes through here with the phase already Down. Returning early keeps it
    // from counting a second outage or calling onLost again.
    if (phase_ != Phase::Up) return;
    failure_ = why;
    phase_ = Phase::Down;
    // Tells every waiter that its message belongs to a session that is gone: WaitAck() and
    // Request() compare this with the value they noted.
    ++outage_;
    publishAcks_->early.clear(); // the next session numbers its messages anew
    subscribeAcks_->early.clear();
    changed_.notify_all();
    // Copied so that it can run without mutex_; a callback that calls connected() or Publish()
    // would otherwise deadlock.
    onLost = options_.onLost;
  }
  if (onLost) Guarded("the connection-lost callback", [&] { onLost(why); });
}

void MqttClient::OnConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
  auto *client = static_cast<MqttClient *>(self);
  std::vector<Subscription> again;
  bool restored = false;
  {
    std::lock_guard lock(client->mutex_);
    if (rc != 0) {
      // Refused: the broker closes the connection next, and the loop sees that. mosquitto
      // answers a wrong password with "not authorized", so both words mean the login.
      bool login = rc == MQTT_RC_NOT_AUTHORIZED || rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD;
      client->failureKind_ = login ? BrokerError::Kind::Refused : BrokerError::Kind::Unreachable;
      client->failure_ = "the broker at " + client->Where() + " refused " +
                         (login ? "the login: wrong user name or password, or not allowed in"
                                : "the connection: " + LowerFirst(mosquitto_reason_string(rc)));
      return;
    }
    // Read before the phase changes: Down means an earlier connection was lost, while a first one
    // comes from Connecting and does not call onRestored.
    restored = client->phase_ == Phase::Down;
    // Closing is kept, so a connection that comes up late does not undo a Close().
    if (client->phase_ != Phase::Closing) client->phase_ = Phase::Up;
    client->failure_.clear();
    client->attempts_ = 0;
    // Taken in the same locked section that sets Up. Subscribe() needs Up before it adds an entry,
    // so a later one is not in this copy and sends its own request. The copy also lets the sending
    // below run without mutex_.
    again = client->subscriptions_;
    client->changed_.notify_all();
  }
  // The requests are handed over without waiting for their answers, which this very thread has to
  // read. onRestored therefore runs before the broker has confirmed them.
  for (const Subscription &subscription : again)
    client->SendSubscribe(subscription);
  if (restored && client->options_.onRestored)
    Guarded("the connection-restored callback", client->options_.onRestored);
}

void MqttClient::OnDisconnect(mosquitto *, void *, int, const mosquitto_property *) {
  // The loop returns an error next; Run() acts on it.
}

void MqttClient::OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *) {
  auto *client = static_cast<MqttClient *>(self);
  std::lock_guard lock(client->mutex_);
  client->publishAcks_->Came(mid, rc);
  // All waiters share one condition variable, so each must be woken to check its own condition.
  client->changed_.notify_all();
}

void MqttClient::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                             const mosquitto_property *) {
  auto *client = static_cast<MqttClient *>(self);
  std::lock_guard lock(client->mutex_);
  // SendSubscribe() asks for one filter per request, so the first result is the whole answer. An
  // empty list counts as a failure, not as QoS 0.
  client->subscribeAcks_->Came(mid, count > 0 ? granted[0] : MQTT_RC_UNSPECIFIED);
  client->changed_.notify_all();
}

void MqttClient::OnMessage(mosquitto *, void *self, const mosquitto_message *raw,
                           const mosquitto_property *props) {
  auto *client = static_cast<MqttClient *>(self);
  std::vector<int> ids;
  MqttMessage message = Received(*raw, props, ids);
  // Handlers are collected under the lock but called without it, because they may publish, which
  // locks mutex_. The shared pointer keeps a handler alive even if Subscribe() removes its entry
  // meanwhile.
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(client->mutex_);
    // With identifiers 3 and 7 in the delivery, the handlers of those two subscriptions run, once
    // each. Going by identifier also keeps overlapping filters from all firing when the broker
    // sends a separate copy for each.
    for (const Subscription &subscription : client->subscriptions_) {
      bool matches = false;
      if (ids.empty()) // a broker without subscription identifiers: match the filters
        mosquitto_topic_matches_sub(subscription.filter.c_str(), raw->topic, &matches);
      else
        matches = std::find(ids.begin(), ids.end(), subscription.id) != ids.end();
      if (matches) handlers.push_back(subscription.handler);
    }
  }
  for (const auto &handler : handlers)
    Guarded("the handler of a message on " + message.topic, [&] { (*handler)(message); });
}

void MqttClient::OnLog(mosquitto *, void *self, int level, const char *text) {
  // Only kept to explain a failed TLS handshake; nothing libmosquitto says is printed.
  if (level != MOSQ_LOG_ERR || std::strstr(text, "OpenSSL Error") == nullptr) return;
  auto *client = static_cast<MqttClient *>(self);
  std::string_view line(text);
  // Keeps what follows the last "::", so "SSL routines::certificate verify failed" becomes
  // "certificate verify failed". Without a "::" the whole line is kept. A later error replaces an
  // earlier one.
  std::size_t cut = line.rfind("::");
  client->tlsDetail_ = std::string(cut == line.npos ? line : line.substr(cut + 2));
}

// Returns the message id, or the error code negated: MOSQ_ERR_NO_CONN, which is 4, comes back as
// -4. Both callers run it without mutex_.
int MqttClient::SendSubscribe(const Subscription &subscription) {
  Properties props;
  mosquitto_property_add_varint(props.out(), MQTT_PROP_SUBSCRIPTION_IDENTIFIER,
                                static_cast<std::uint32_t>(subscription.id));
  int mid = 0;
  int rc = mosquitto_subscribe_v5(mosq_, &mid, subscription.filter.c_str(), subscription.qos, 0,
                                  props.get());
  return rc == MOSQ_ERR_SUCCESS ? mid : -rc;
}

// Call with lock holding mutex_; the wait releases it meanwhile. Returns the broker's reason code,
// even when that code is a refusal, which the caller has to judge.
int MqttClient::WaitAck(std::unique_lock<std::mutex> &lock, AckBook &book, Sent sent, int timeoutMs,
                        const std::string &what) {
  if (std::this_thread::get_id() == clientThread_.load())
    throw ArgumentError("cannot wait for the broker's answer to " + what +
                        " on the client's own thread, which brings it");
  // After an outage the id belongs to the old session, and the new one may use the same number for
  // another message, so it is not registered then.
  if (sent.outage == outage_) book.Expect(sent.mid);
  bool came = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return book.waiting[sent.mid].has_value() || outage_ != sent.outage || phase_ == Phase::Closing;
  });
  // An acknowledgement is checked for before the timeout, so one that arrives at the last moment
  // still counts. One from before an outage does not.
  std::optional<int> reason = outage_ == sent.outage ? book.waiting[sent.mid] : std::nullopt;
  book.waiting.erase(sent.mid);
  if (reason) return *reason;
  // came is false only on a timeout; otherwise an outage or Close() ended the wait.
  if (!came)
    throw BrokerError(BrokerError::Kind::NoAnswer, "the broker at " + Where() +
                                                       " did not acknowledge " + what + " within " +
                                                       std::to_string(timeoutMs) + " ms");
  throw BrokerError(BrokerError::Kind::Lost, "the connection to the broker at " + Where() +
                                                 " went down before it acknowledged " + what);
}

void MqttClient::Subscribe(const std::string &filter, int qos, Handler handler, int timeoutMs) {
  if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS)
    throw ArgumentError("\"" + filter + "\" is not a topic filter");
  std::unique_lock handle = HandleLock();
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::Up) NotConnected();
  Subscription subscription{nextSubscriptionId_++, filter, qos,
                            std::make_shared<Handler>(std::move(handler))};
  // Registered before the request goes out, because retained messages can arrive right behind the
  // broker's answer and must find their handler.
  subscriptions_.push_back(subscription);
  unsigned outage = outage_;
  // Released for the libmosquitto call, as the callbacks lock mutex_ too.
  lock.unlock();
  int mid = SendSubscribe(subscription);
  // Released before waiting, so that others can publish and Reconnect() can get the handle.
  if (handle.owns_lock()) handle.unlock();
  lock.lock();
  if (mid < 0) {
    // Erased by identifier, not position: other threads may have changed the list while mutex_ was
    // released.
    std::erase_if(subscriptions_, [&](const Subscription &s) { return s.id == subscription.id; });
    NotConnected();
  }
  int granted = 0;
  try {
    granted =
        WaitAck(lock, *subscribeAcks_, {mid, outage}, timeoutMs, "the subscription to " + filter);
  } catch (const BrokerError &e) {
    if (e.kind() != BrokerError::Kind::Lost) throw; // kept: made again on reconnection
    return;
  }
  // Codes 0 to 2 are the granted QoS, which may be lower than the one asked for; from 128 on they
  // are refusals, such as 135 for not authorized.
  if (granted >= MQTT_RC_UNSPECIFIED) {
    std::erase_if(subscriptions_, [&](const Subscription &s) { return s.id == subscription.id; });
    throw BrokerError(BrokerError::Kind::NotAuthorized,
                      "the broker refused " + options_.user + " the subscription to " + filter +
                          ": " + LowerFirst(mosquitto_reason_string(granted)));
  }
}

// Called with mutex_ held.
void MqttClient::NotConnected() const {
  throw BrokerError(BrokerError::Kind::NotConnected,
                    "not connected to the broker at " + Where() +
                        (failure_.empty() ? "" : " (" + failure_ + ")"));
}

// The caller holds what HandleLock() returned, but not mutex_, which is locked here.
MqttClient::Sent MqttClient::Send(const MqttMessage &message) {
  if (mosquitto_pub_topic_check(message.topic.c_str()) != MOSQ_ERR_SUCCESS)
    throw ArgumentError("\"" + message.topic + "\" is not a topic to publish to");
  unsigned outage = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Up) NotConnected();
    // Noted before the message is handed over. If the connection drops in between, WaitAck() sees
    // the difference and reports Lost at once instead of waiting for the timeout.
    outage = outage_;
  }
  Properties props(message);
  int mid = 0;
  int rc = mosquitto_publish_v5(mosq_, &mid, message.topic.c_str(),
                                static_cast<int>(message.payload.size()), message.payload.data(),
                                message.qos, message.retain, props.get());
  // The connection can go down after the phase check above, so libmosquitto's own answer is
  // handled as well.
  if (rc == MOSQ_ERR_NO_CONN) {
    std::lock_guard lock(mutex_);
    NotConnected();
  }
  if (rc != MOSQ_ERR_SUCCESS)
    throw ArgumentError("cannot publish to " + message.topic + ": " + mosquitto_strerror(rc));
  return {mid, outage};
}

// Returns without waiting for the broker, so it also works in a handler; a refusal by the broker
// is not reported here.
void MqttClient::Publish(const MqttMessage &message) {
  std::unique_lock handle = HandleLock();
  Send(message);
}

void MqttClient::PublishConfirmed(const MqttMessage &message, int timeoutMs) {
  std::unique_lock handle = HandleLock();
  Sent sent = Send(message);
  // The wait must not hold the handle: Reconnect() needs it on the thread that brings the
  // acknowledgement.
  if (handle.owns_lock()) handle.unlock();
  // QoS 0 has no acknowledgement from the broker, so there is nothing to confirm.
  if (message.qos == 0) return;
  std::unique_lock lock(mutex_);
  int reason = WaitAck(lock, *publishAcks_, sent, timeoutMs, "the message to " + message.topic);
  // Codes below 128 are successes, including 16, which says that nobody subscribes to the topic.
  if (reason >= MQTT_RC_UNSPECIFIED)
    throw BrokerError(BrokerError::Kind::NotAuthorized,
                      "the broker refused " + options_.user + " the message to " + message.topic +
                          ": " + LowerFirst(mosquitto_reason_string(reason)));
}

// The handler behind each reply topic. The first answer with a known correlation wins and later
// duplicates are dropped.
void MqttClient::Answer(const MqttMessage &answer) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(answer.correlation);
  if (it == answers_.end() || it->second) return; // nobody waits for it (any more)
  it->second = answer;
  changed_.notify_all();
}

MqttMessage MqttClient::Request(MqttMessage request, const std::string &replyTopic, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool subscribed = false;
  unsigned outage = 0;
  {
    std::lock_guard lock(mutex_);
    // Noted before anything is sent, so an outage during any later step ends the wait for the
    // answer.
    outage = outage_;
    subscribed =
        std::find(replyTopics_.begin(), replyTopics_.end(), replyTopic) != replyTopics_.end();
    // The counter keeps requests of this client apart; the random half keeps them apart from those
    // of other clients on the same reply topic.
    request.correlation = HexOf(random_()) + HexOf(++requests_);
    // Entered before the request is sent, since the answer can arrive before PublishConfirmed()
    // has returned.
    answers_[request.correlation] = std::nullopt;
  }
  // Removes the entry on every way out, exceptions included. Its destructor locks mutex_, so the
  // lock further down must be declared after it: that one is then destroyed, and released, first.
  struct Forget {
    MqttClient &client;
    const std::string &correlation;
    ~Forget() {
      std::lock_guard lock(client.mutex_);
      client.answers_.erase(correlation);
    }
  } forget{*this, request.correlation};
  if (!subscribed) {
    Subscribe(
        replyTopic, 1, [this](const MqttMessage &answer) { Answer(answer); }, timeoutMs);
    std::lock_guard lock(mutex_);
    replyTopics_.push_back(replyTopic);
  }
  request.responseTopic = replyTopic;
  // The subscription uses up part of the time: with 5000 ms given and 1200 ms spent, 3800 ms are
  // left. At least 1 ms is passed on, so the timeout is never zero or negative.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  PublishConfirmed(request, static_cast<int>(std::max<long long>(left.count(), 1)));
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] {
    return answers_[request.correlation].has_value() || outage_ != outage;
  });
  // Looked at before the outage, so an answer that came just before the connection was lost is
  // still returned. It is copied out while the entry exists.
  if (answers_[request.correlation]) return *answers_[request.correlation];
  if (outage_ != outage)
    throw BrokerError(BrokerError::Kind::Lost, "the connection to the broker at " + Where() +
                                                   " went down before the answer to the request "
                                                   "on " +
                                                   request.topic + " came");
  throw BrokerError(BrokerError::Kind::NoAnswer, "no answer to the request on " + request.topic +
                                                     " within " + std::to_string(timeoutMs) +
                                                     " ms");
}

// Uses Publish(), which does not wait, so a request handler can call it on the client's thread.
// The correlation is copied unchanged, because the requester finds its pending request by it.
void MqttClient::Reply(const MqttMessage &request, std::string payload) {
  if (request.responseTopic.empty())
    throw ArgumentError("the request on " + request.topic + " names no response topic");
  MqttMessage answer;
  answer.topic = request.responseTopic;
  answer.payload = std::move(payload);
  answer.qos = 1;
  answer.correlation = request.correlation;
  Publish(answer);
}

} // namespace fqclient
