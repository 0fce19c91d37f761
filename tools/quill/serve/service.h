// quill serve's clients and controllers: the registry that decides who holds each axis, the
// axes themselves (owned here, and all built before any request can reach them), the hub of
// events, and the handling of every request a client makes, whichever transport carries it.
#pragma once

#include <functional>
#include <memory>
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
          Say say);
  ~Service(); // each axis stops its motion
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  int axisCount() const { return static_cast<int>(axes_.size()); }
  bool instrument() const { return instrument_; }
  Hub &hub() { return hub_; }

  // A client connects (kind: "page"): its secret and name. Leave when its connection ends.
  Registry::Joined Join(std::string_view kind) { return registry_.Join(kind); }
  void Leave(const std::string &secret) { registry_.Leave(secret); }
  // The data of a client's first event: who it is, the axes, and the facts the page needs.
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
  void Tick();

  boost::asio::io_context &loop_;
  const bool instrument_;
  Hub hub_;
  Registry registry_;
  std::vector<std::unique_ptr<Axis>> axes_;
  boost::asio::steady_timer tick_;
};

} // namespace quilltool::serve
