// A rig's axis reached through an MQTT broker: serve's API carried by the rig's request and
// reply topics, its frames and events read from the rig's own topics (docs/fleet.md).
// ServeTransport runs on top of it exactly as it does over serve's Unix socket, so every quill
// command works the same on mqtt://HOST:PORT/RIG/AXIS as on a port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mqtt.h"
#include "serve_api.h"

namespace fqclient {

// A URL with a rig and an axis: mqtt://... or mqtts://...
bool IsBrokerUrl(const std::string &text);

class BrokerApi : public ApiLink {
 public:
  // Connects (its presence online, its will offline), finds the axis the address names (by
  // number from 1, or by the name its rig gives it) among the rig's axes online, and follows
  // its frames and events. Throws BrokerError (a TransportError) when the broker cannot be
  // reached or refuses the login, or the rig or axis is not online there; ArgumentError for an
  // address without rig and axis.
  BrokerApi(const BrokerAddress &address, std::optional<std::string> password,
            const std::string &caFile);
  ~BrokerApi() override;
  BrokerApi(const BrokerApi &) = delete;
  BrokerApi &operator=(const BrokerApi &) = delete;

  int axis() const { return axis_; }                  // the API's index, from 0
  const std::string &name() const { return name_; }   // "rig-a/1 (sim 1)"
  const std::string &where() const { return where_; } // "alice@host:1883"

  nlohmann::json Call(const std::string &method,
                      const nlohmann::json &params = nlohmann::json::object(),
                      std::int64_t boundMs = kServeCallBoundMs) override;
  std::optional<Notification> NextNotification(std::int64_t boundMs) override;
  int Fd() const override { return wake_[0]; }

 private:
  void FindAxis(const std::string &wanted);
  void Follow();
  void Push(Notification note);
  void Gone(const std::string &why);

  std::unique_ptr<MqttClient> mqtt_;
  const std::string rig_;
  const std::string user_;
  std::string replyTopic_;
  std::string where_;
  int axis_ = -1;
  std::string name_;
  int wake_[2] = {-1, -1}; // a byte in the pipe for each notification waiting

  std::mutex mutex_; // what follows
  std::condition_variable found_;
  std::deque<Notification> notes_;
  nlohmann::json axes_ = nlohmann::json::object(); // by number: each axis's presence
  bool rigOnline_ = false;
};

} // namespace fqclient
