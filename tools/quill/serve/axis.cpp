// A controller's thread: connection, commands from the pages, the dead-man gate, frames out.
#include "axis.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "errors.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

constexpr int kLongestPollMs = 50;     // the guard runs at least this often
constexpr int kReconnectEveryMs = 500; // a port that is gone is tried again this often
constexpr int kReplyBoundMs = 3000;    // a handler waits this long for the axis thread
constexpr std::int64_t kJogSteps = 20000;
constexpr std::int64_t kJogBudgetMs = 30000;

double EpochMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
         1000.0;
}

Reply Error(int status, const std::string &message) {
  return {status, {{"error", message}}};
}

std::string OutcomeWord(fqclient::MotionOutcome outcome) {
  switch (outcome) {
    case fqclient::MotionOutcome::Refused:
      return "refused";
    case fqclient::MotionOutcome::Cancelled:
      return "stopped";
    default:
      return "ended";
  }
}

} // namespace

Axis::Axis(int index, AxisSource source, Pages &pages)
    : index_(index), source_(std::move(source)), pages_(pages) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

Axis::~Axis() {
  ending_ = true;
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) std::perror("quill serve: wake");
  thread_.join();
  close(wakeFd_);
}

// ---- The thread ----

void Axis::Loop() {
  while (!ending_) {
    if (!link_) Connect();
    if (!link_) {
      WaitReady();
      RunJobs();
      continue;
    }
    try {
      Step();
    } catch (const fqclient::TransportError &e) {
      Gone(e.what());
    } catch (const std::exception &e) {
      problem_ = e.what();
      Publish("notice", {{"text", e.what()}});
    }
    ForgetAbandoned();
  }
  if (link_ && link_->client().MotionActive()) {
    try {
      link_->client().Stop();
    } catch (const std::exception &) {
      // The lease ends the motion within 750 ms.
    }
  }
  link_.reset();
}

void Axis::Step() {
  WaitReady();
  RunJobs();
  link_->client().Poll();
  if (gotoNext_) ContinueGoto();
  Guard();
  SayHelloWhenIdle();
}

void Axis::WaitReady() {
  int waitMs = link_ ? kLongestPollMs : kReconnectEveryMs;
  if (link_) {
    const std::int64_t due = link_->client().NextDueMs() - clock_.NowMs();
    waitMs = static_cast<int>(std::clamp<std::int64_t>(due, 0, kLongestPollMs));
  }
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {link_ ? link_->client().PollFd() : -1, POLLIN, 0}};
  poll(fds, 2, waitMs);
  std::uint64_t count = 0;
  if (read(wakeFd_, &count, sizeof count) < 0) count = 0; // nothing to clear
}

// Sims and the emulator are started once; a port is opened again while it is gone.
void Axis::Connect() {
  if (everConnected_ && source_.device.kind != DeviceKind::Port) return;
  try {
    link_ = std::make_unique<Connection>(source_.device);
  } catch (const std::exception &e) {
    link_.reset();
    if (source_.device.kind != DeviceKind::Port) everConnected_ = true; // not tried again
    SetState("gone", e.what());
    return;
  }
  everConnected_ = true;
  helloSent_ = false;
  WireEvents();
  SetState("connected", "");
}

void Axis::Gone(const std::string &why) {
  owner_.clear();
  gotoRest_.clear();
  gotoNext_ = false;
  try {
    link_.reset();
  } catch (...) {
    // Ending a child that has already gone.
  }
  SetState("gone", why);
}

// A motion the client gave up on (no answer in time, a line that was not a frame) ends
// without an end word: the pages are told, and its page stops vouching for it.
void Axis::ForgetAbandoned() {
  const bool running = link_ && link_->client().MotionActive();
  if (owner_.empty() || gotoNext_ || running) return;
  Publish("motion", {{"id", motionId_},
                     {"state", "abandoned"},
                     {"reason", problem_.empty() ? "not started" : problem_},
                     {"owner", owner_}});
  owner_.clear();
  gotoRest_.clear();
}

// The motion stops when the page that started it has closed its stream or lost control.
void Axis::Guard() {
  fqclient::Client &client = link_->client();
  if (!client.MotionActive() || owner_.empty()) return;
  const bool open = pages_.StreamOpen(owner_);
  if (open && pages_.Controls(index_, owner_)) return;
  Publish("notice", {{"text", open ? "stopped: the page that started the motion lost control"
                                   : "stopped: the page that started the motion has gone"}});
  client.Stop();
}

// HELLO ends a running motion, so it goes out only once a frame shows none running.
void Axis::SayHelloWhenIdle() {
  fqclient::Client &client = link_->client();
  if (helloSent_ || !client.LastStatus() || client.LastStatus()->Moving() || client.MotionActive())
    return;
  helloSent_ = true;
  const fqclient::Hello hello = client.SayHello();
  {
    std::lock_guard lock(mutex_);
    firmware_ = hello.firmware;
  }
}

void Axis::WireEvents() {
  fqclient::Client &client = link_->client();
  client.SetKeepGate([this] { return !owner_.empty() && pages_.Vouches(owner_, clock_.NowMs()); });
  fqclient::Events &events = client.events();
  events.frame = [this](std::string_view line, const fqclient::Frame &frame) {
    const std::string raw(line);
    if (std::holds_alternative<fqclient::Status>(frame)) {
      std::lock_guard lock(mutex_);
      lastFrame_ = json::parse(raw); // the newest status frame, as a new page first sees it
    }
    pages_.Broadcast("frame", "{\"axis\":" + std::to_string(index_) + ",\"t\":" +
                                  std::to_string(EpochMs()) + ",\"frame\":" + raw + "}");
  };
  events.motionStarted = [this](std::uint32_t id) {
    motionId_ = id;
    Publish("motion", {{"id", id}, {"state", "started"}, {"owner", owner_}});
  };
  events.motionEnded = [this](const fqclient::MotionResult &result) {
    Publish("motion", {{"id", result.id},
                       {"state", OutcomeWord(result.outcome)},
                       {"reason", result.reason},
                       {"owner", owner_},
                       {"more", result.reason == "PULSE_LIMIT" && !gotoRest_.empty()}});
    gotoNext_ = result.reason == "PULSE_LIMIT" && !gotoRest_.empty();
    if (!gotoNext_) {
      gotoRest_.clear();
      owner_.clear();
    }
  };
  events.staleRetry = [this](std::uint32_t staleId, std::uint32_t newId) {
    Publish("notice", {{"text", "the stop button raised \"last\": id " + std::to_string(staleId) +
                                    " was stale, sent again as " + std::to_string(newId)}});
  };
}

void Axis::Publish(const std::string &event, json data) {
  data["axis"] = index_;
  pages_.Broadcast(event, data.dump());
}

void Axis::SetState(const std::string &state, const std::string &why) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == state && why_ == why) return;
    state_ = state;
    why_ = why;
  }
  Publish("axis", {{"state", state}, {"why", why}});
}

json Axis::Snapshot() const {
  json snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = {{"axis", index_},        {"name", source_.name},
                {"state", state_},       {"why", why_},
                {"firmware", firmware_}, {"frame", lastFrame_ ? *lastFrame_ : json()}};
  }
  const std::optional<fqclient::Units> &units = source_.device.units;
  snapshot["units"] =
      units ? json{{"name", units->name}, {"stepsPerUnit", units->stepsPerUnit}} : json();
  snapshot["rate"] = source_.rateHz ? json(*source_.rateHz) : json();
  const std::string controller = pages_.Controller(index_);
  snapshot["controller"] = controller.empty() ? json() : json(controller);
  return snapshot;
}

// ---- Jobs ----

Reply Axis::Submit(const Request &request) {
  auto job = std::make_shared<Job>();
  job->request = request;
  std::future<Reply> reply = job->reply.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0)
    return Error(500, "cannot wake the controller's thread");
  if (reply.wait_for(std::chrono::milliseconds(kReplyBoundMs)) != std::future_status::ready)
    return Error(504, "the controller's thread did not answer in time");
  return reply.get();
}

void Axis::RunJobs() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    try {
      job->reply.set_value(Execute(job->request));
    } catch (const fqclient::TransportError &e) {
      job->reply.set_value(Error(503, std::string("controller gone: ") + e.what()));
      throw;
    } catch (const fqclient::ArgumentError &e) {
      job->reply.set_value(Error(400, e.what()));
    } catch (const fqclient::TimeoutError &e) {
      problem_ = e.what();
      job->reply.set_value(Error(504, e.what()));
    } catch (const std::exception &e) {
      job->reply.set_value(Error(500, e.what()));
    }
  }
}

Reply Axis::Execute(const Request &r) {
  if (r.verb == Verb::Take) {
    if (link_ && link_->client().MotionActive() && owner_ != r.page) link_->client().Stop();
    pages_.Take(index_, r.page);
    return {200, {{"accepted", true}}};
  }
  if (!link_) return Error(503, source_.name + " is gone");
  fqclient::Client &client = link_->client();
  if (r.verb == Verb::Stop) return Command("STOP", [&] { return client.Stop(); });
  if (!pages_.Controls(index_, r.page))
    return Error(403, "this page does not control " + source_.name + ": take control first");
  const bool moving =
      client.MotionActive() || (client.LastStatus() && client.LastStatus()->Moving());
  using fqclient::MotionKind;
  switch (r.verb) {
    case Verb::Jog:
      return StartMotion(r, {MotionKind::Run, r.direction, r.rateHz, kJogSteps, kJogBudgetMs});
    case Verb::Run:
    case Verb::Load:
      return StartMotion(r, {r.verb == Verb::Run ? MotionKind::Run : MotionKind::Load, r.direction,
                             r.rateHz, r.steps, r.durationMs});
    case Verb::Goto:
      return Goto(r);
    case Verb::Release:
      return Command("RELEASE", [&] { return client.Release(); });
    case Verb::Zero:
      if (moving) return Error(409, "ZERO is refused while moving");
      return Command("ZERO", [&] { return client.Zero(); });
    case Verb::Limit:
      if (moving) return Error(409, "LIMIT is refused while moving");
      return Command("LIMIT", [&] { return client.Limit(r.steps); });
    default:
      return Error(400, "not a command for one controller");
  }
}

Reply Axis::StartMotion(const Request &r, const fqclient::MotionRequest &motion) {
  fqclient::Client &client = link_->client();
  if (client.MotionActive()) return Error(409, "a motion is running: stop it first");
  fqclient::ValidateMotion(motion);
  owner_ = r.page;
  pages_.Heartbeat(r.page, clock_.NowMs()); // the start vouches for the motion's first moments
  problem_.clear();
  const std::uint32_t id = client.StartMotion(motion);
  motionId_ = id;
  return {200, {{"sent", true}, {"id", id}}};
}

// A move to a position: one or more motions towards it (a long one is split so that each
// stays within one motion's budgets), each started when the one before reached its budget.
Reply Axis::Goto(const Request &r) {
  const std::optional<fqclient::Status> &status = link_->client().LastStatus();
  if (!status) return Error(503, "no status frame yet");
  fqclient::MovePlan plan;
  try {
    plan =
        fqclient::PlanGoto(status->position, status->limit, r.target, {r.rateHz, source_.budgetMs});
  } catch (const fqclient::PlanRefused &e) {
    return Error(400, e.what());
  }
  if (plan.motions.empty()) return {200, {{"accepted", true}, {"reason", "already there"}}};
  Reply reply = StartMotion(r, plan.motions.front());
  // The rest of the plan is taken only once its first motion went out: a refused goto
  // leaves a running goto's plan as it was.
  if (reply.status == 200) gotoRest_.assign(plan.motions.begin() + 1, plan.motions.end());
  reply.body["motions"] = plan.motions.size();
  return reply;
}

void Axis::ContinueGoto() {
  gotoNext_ = false;
  const bool vouched =
      !owner_.empty() && pages_.Vouches(owner_, clock_.NowMs()) && pages_.Controls(index_, owner_);
  if (gotoRest_.empty() || !vouched || link_->client().MotionActive()) {
    gotoRest_.clear();
    owner_.clear();
    return;
  }
  const fqclient::MotionRequest next = gotoRest_.front();
  gotoRest_.pop_front();
  motionId_ = link_->client().StartMotion(next);
}

Reply Axis::Command(const std::string &word, const std::function<fqclient::CommandResult()> &send) {
  const fqclient::CommandResult result = send();
  return {200,
          {{"command", word},
           {"accepted", result.accepted},
           {"reason", result.reason},
           {"id", result.id}}};
}

} // namespace quilltool::serve
