// One controller served to the pages: its own thread owns the connection and its Client,
// runs the commands request handlers hand it, keeps a motion only while the page that
// started it vouches for it, and passes every frame on to the pages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "device.h"
#include "pages.h"
#include "planning.h"
#include "requests.h"

namespace quilltool::serve {

// What a handler sends back: an HTTP status and a JSON body.
struct Reply {
  int status = 200;
  nlohmann::json body;
};

struct AxisSource {
  DeviceChoice device;
  std::string name; // shown on the page: the port path, "sim 1", a configured name
  std::optional<std::int64_t> rateHz;   // the config's goto rate, shown as the page's default
  std::optional<std::int64_t> budgetMs; // each goto motion's time budget; none: computed
};

class Axis {
 public:
  Axis(int index, AxisSource source, Pages &pages);
  ~Axis(); // stops a running motion and ends the thread
  Axis(const Axis &) = delete;
  Axis &operator=(const Axis &) = delete;

  // Runs the request on the axis thread; waits for its reply (bounded).
  Reply Submit(const Request &request);
  // The axis as a new page first sees it.
  nlohmann::json Snapshot() const;
  const std::string &name() const { return source_.name; }

 private:
  struct Job {
    Request request;
    std::promise<Reply> reply;
  };

  void Loop();
  void Connect();
  void Gone(const std::string &why);
  void Step();
  void WaitReady();
  void RunJobs();
  Reply Execute(const Request &r);
  Reply StartMotion(const Request &r, const fqclient::MotionRequest &motion);
  Reply Goto(const Request &r);
  Reply Command(const std::string &word, const std::function<fqclient::CommandResult()> &send);
  void Guard();
  void SayHelloWhenIdle();
  void WireEvents();
  void Publish(const std::string &event, nlohmann::json data);
  void SetState(const std::string &state, const std::string &why);

  const int index_;
  const AxisSource source_;
  Pages &pages_;
  fqclient::SteadyClock clock_;
  std::unique_ptr<Connection> link_; // only the axis thread touches it
  bool everConnected_ = false;
  bool helloSent_ = false;
  std::string owner_;                            // the page whose motion runs
  std::deque<fqclient::MotionRequest> gotoRest_; // a goto's motions after the running one
  bool gotoNext_ = false;      // the running one reached its budget: start the next
  std::uint32_t motionId_ = 0; // of the motion owner_ started
  std::string problem_;        // the newest error, for a motion the client gave up on
  void ForgetAbandoned();
  void ContinueGoto();
  int wakeFd_ = -1;

  mutable std::mutex mutex_; // guards what follows
  std::deque<std::shared_ptr<Job>> jobs_;
  std::string state_ = "connecting"; // connecting, connected, gone
  std::string why_;
  std::optional<nlohmann::json> lastFrame_;
  std::string firmware_;

  std::atomic<bool> ending_{false};
  std::thread thread_;
};

} // namespace quilltool::serve
