// One controller served to the clients: its own thread owns the connection and its Client,
// runs the jobs handed to it in order, keeps a motion only while the registry says the
// motion's holder vouches for it, and passes every frame and event on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "device.h"
#include "history.h"
#include "job.h"
#include "macros.h"
#include "plan_walk.h"
#include "planning.h"
#include "registry.h"

namespace quilltool::serve {

struct AxisSource {
  DeviceChoice device;
  std::string name; // shown on the page: the port path, "sim 1", a configured name
  std::optional<std::int64_t> rateHz;   // the config's goto rate, shown as the page's default
  std::optional<std::int64_t> budgetMs; // each goto motion's time budget; none: computed
  std::vector<Macro> macros;            // the config's, shown as buttons on the panel
};

// What an axis tells the rest of the server.
struct AxisHooks {
  // An event for every client: its name and its data as JSON text (which names the axis).
  std::function<void(const std::string &event, const std::string &data)> publish;
  // A line for the server's terminal.
  std::function<void(const std::string &text)> say;
  // The controller is connected, on this port (its record can name it now).
  std::function<void(int axis, const std::string &port)> connected;
};

class Axis {
 public:
  Axis(int index, AxisSource source, Registry &registry, AxisHooks hooks);
  ~Axis(); // stops a running motion and ends the thread
  Axis(const Axis &) = delete;
  Axis &operator=(const Axis &) = delete;

  // Queues a job for the axis's thread; never waits. A STOP drops the motion starts queued
  // before it: they never reach the controller.
  void Submit(const std::shared_ptr<Job> &job);
  // The registry changed this axis's holder: the thread looks at its motion at once.
  void Wake();
  // The axis as a new client first sees it.
  nlohmann::json Snapshot() const;
  // The controller's hello frame as it last came; none before one has.
  std::optional<nlohmann::json> HelloFrame() const;
  const AxisSource &source() const { return source_; }

 private:
  void Loop();
  void Connect();
  void Gone(const std::string &why);
  void Step();
  void WaitReady();
  void RunJobs();
  void RunJob(Job &job, std::optional<Outcome> &lastStop);
  std::optional<Outcome> Execute(const Request &r, const std::shared_ptr<Job> &job);
  std::optional<Outcome> StartMotion(const Request &r, const std::shared_ptr<Job> &job,
                                     const fqclient::MotionRequest &motion);
  void Own(const Request &r, const std::shared_ptr<Job> &job, std::size_t motions);
  std::optional<Outcome> Goto(const Request &r, const std::shared_ptr<Job> &job);
  std::optional<Outcome> Move(const Request &r, const std::shared_ptr<Job> &job);
  std::optional<Outcome> Walk(const Request &r, const std::shared_ptr<Job> &job,
                              fqclient::MovePlan plan);
  std::optional<Outcome> Take(const Request &r);
  Outcome StartMacro(const Request &r);
  void PublishMacro(std::size_t line);
  void EndMacroIfOver();
  Outcome Command(const std::string &word, const std::function<fqclient::CommandResult()> &send);
  std::optional<Outcome> Refusal(const Request &r);
  void Guard();
  void SayHelloWhenIdle();
  void WireEvents();
  void OnFrame(std::string_view line, const fqclient::Frame &frame);
  void OnStarted(std::uint32_t id);
  void OnEnded(const fqclient::MotionResult &result);
  void ForgetAbandoned();
  void OnWalkMotionEnded(std::size_t index, const fqclient::MotionResult &result);
  void EndWalkIfOver();
  bool Moving() const;
  void EndOwnership();
  void AnswerStart(Outcome outcome);
  void Publish(const std::string &event, nlohmann::json data);
  void SetState(const std::string &state, const std::string &why);

  const int index_;
  const AxisSource source_;
  Registry &registry_;
  const AxisHooks hooks_;

  // Only the axis thread touches what follows, up to the mutex.
  std::unique_ptr<Connection> link_;
  bool everConnected_ = false;
  int hellosSent_ = 0; // since connecting
  std::int64_t helloSentMs_ = 0;
  bool helloAnswered_ = false;
  std::int64_t idleSinceMs_ = -1; // frames have shown no motion since then; -1: one moves
  std::optional<Ticket> ticket_;  // of the motion (or goto) the server keeps
  std::string ownerSecret_;       // the client that started it
  std::string ownerName_;
  std::optional<fqclient::PlanWalker> walk_; // a goto's motions, walked one after the other
  std::optional<MacroRun> macro_;            // a macro running, line by line
  std::size_t macroIndex_ = 0;               // which of source_.macros
  std::uint32_t motionId_ = 0;               // of the motion the server keeps
  std::shared_ptr<Job> startJob_;            // a start waiting for the frame that answers it
  std::size_t startMotions_ = 0;             // how many motions that start's plan has
  std::string problem_;                      // the newest error, for a motion the client gave up on
  int wakeFd_ = -1;

  mutable std::mutex mutex_; // guards what follows
  std::deque<std::shared_ptr<Job>> jobs_;
  std::string state_ = "connecting"; // connecting, connected, gone
  std::string why_;
  std::optional<nlohmann::json> lastFrame_;
  History history_; // the plots' window, for a page that opens now
  std::string firmware_;

  std::atomic<bool> ending_{false};
  std::thread thread_;
};

} // namespace quilltool::serve
