// quill serve's clients and controllers: the registry that decides who holds each axis, the
// axes themselves (owned here, and all built before any request can reach them), the hub of
// events, and the one handling of every request a client makes, whichever transport carries
// it (the page's HTTP, a program's Unix socket or POST /api/v1).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "axis.h"
#include "hub.h"
#include "job.h"
#include "registry.h"
#include "requests.h"

namespace quilltool::serve {

class Service {
 public:
  // instrument: count each client's requests and show the counts (the soak's checks).
  Service(boost::asio::io_context &loop, const std::vector<AxisSource> &sources, bool instrument,
          std::function<void(const std::string &)> say);
  ~Service(); // each axis stops its motion; the records go
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  int axisCount() const { return static_cast<int>(axes_.size()); }
  // The event loop everything of the clients' runs on: a transport with a thread of its own
  // posts its messages here (an ApiSession is called on the loop only).
  boost::asio::io_context &loop() { return loop_; }
  bool instrument() const { return instrument_; }
  Hub &hub() { return hub_; }

  // Where programs find this server: each axis's record names the socket and the HTTP address
  // (empty without a page), written once its controller is connected, removed at the end.
  void Announce(const std::string &socket, const std::string &http);

  // A client connects (kind: "page", "program"): its secret and name. Leave when its
  // connection ends.
  Registry::Joined Join(std::string_view kind) { return registry_.Join(kind); }
  void Leave(const std::string &secret) { registry_.Leave(secret); }
  // A few words shown beside the client's name: "program 3 (fit.py)".
  void Label(const std::string &secret, const std::string &label) {
    registry_.Label(secret, label);
  }
  // The data of a page's first event: who it is, the axes, and the facts the page needs.
  std::string Welcome(const Registry::Joined &joined) const;

  // Carries out a request; its answer comes through answer, on the loop. The function
  // returned drops the request if no axis has taken it up yet (its sender has gone); a STOP is
  // never dropped.
  std::function<void()> Call(const Request &request, Answer answer);
  nlohmann::json State() const;
  nlohmann::json Stats() const;

 private:
  std::shared_ptr<Job> NewJob(const Request &request, Answer answer);
  std::function<void()> StopAll(const Request &request, Answer answer);
  Outcome AnswerAtOnce(const Request &request);
  nlohmann::json Identity(const std::string &secret) const;
  void Connected(int axis, const std::string &port);
  void NoteKeep(const std::string &secret);
  void Tick();

  boost::asio::io_context &loop_;
  const bool instrument_;
  Hub hub_;
  Registry registry_;
  std::vector<std::unique_ptr<Axis>> axes_;
  boost::asio::steady_timer tick_;
  std::mutex recordsMutex_; // the axes' threads write records as they connect
  std::string socket_;      // empty until announced
  std::string http_;
  std::vector<std::string> ports_; // each axis's port once connected
};

} // namespace quilltool::serve
