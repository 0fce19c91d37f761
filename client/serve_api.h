// A program's connection to quill serve: its API over the Unix socket, one JSON message a
// line in each direction (requests, their answers, notifications). docs/api.md has the
// methods; ServeOwning (serve_records.h) finds the server that owns a port.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "transport.h"

namespace fqclient {

// How long a request may wait for its answer: a STOP's answer waits for the frame that shows
// it (500 ms) behind what the controller's thread is doing.
inline constexpr std::int64_t kServeCallBoundMs = 5000;

// An error answer: its code ("no_control", "bad_params", "gone", ...) and its words.
class ServeError : public Error {
 public:
  ServeError(std::string code, const std::string &message);
  const std::string &code() const { return code_; }

 private:
  std::string code_;
};

struct Notification {
  std::string event; // "frame", "motion", "walk", "control", "axis", "notice"
  nlohmann::json data;
};

class ServeClient {
 public:
  // Connects to the socket; throws TransportError when no server listens there.
  ServeClient(const std::string &socketPath, Clock &clock);
  ~ServeClient();
  ServeClient(const ServeClient &) = delete;
  ServeClient &operator=(const ServeClient &) = delete;

  // Sends the request and returns its answer's result within boundMs. Throws ServeError for
  // an error answer, TimeoutError when none came, TransportError when the server has gone.
  // Notifications that come meanwhile are kept for NextNotification.
  nlohmann::json Call(const std::string &method,
                      const nlohmann::json &params = nlohmann::json::object(),
                      std::int64_t boundMs = kServeCallBoundMs);
  // The next notification (after subscribe) within boundMs, if one comes.
  std::optional<Notification> NextNotification(std::int64_t boundMs);
  int Fd() const { return fd_; }

 private:
  void Send(const nlohmann::json &message);
  void ReadUntil(std::int64_t deadlineMs);
  std::optional<nlohmann::json> TakeMessage();
  void Keep(nlohmann::json message);

  int fd_ = -1;
  Clock &clock_;
  std::string received_;
  std::deque<Notification> notifications_;
  std::deque<nlohmann::json> answers_;
  std::uint64_t nextId_ = 1;
};

} // namespace fqclient
