// A controller's thread: connection, the clients' jobs, the dead-man gate, frames out.
#include "axis.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "errors.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

constexpr int kLongestPollMs = 50;     // the guard runs at least this often
constexpr int kReconnectEveryMs = 500; // a port that is gone is tried again this often
// HELLO ends a running motion. The first frames after connecting can predate a line that was
// already on its way (another host's RUN), so HELLO waits until frames have shown no motion
// for this long.
constexpr std::int64_t kHelloSettleMs = 500;
constexpr int kMostHellos = 3;
constexpr std::int64_t kJogSteps = 20000;
constexpr std::int64_t kJogBudgetMs = 30000;

double EpochMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
         1000.0;
}

json NameOrNull(const std::string &name) {
  return name.empty() ? json() : json(name);
}

} // namespace

Axis::Axis(int index, AxisSource source, Registry &registry, AxisHooks hooks)
    : index_(index), source_(std::move(source)), registry_(registry), hooks_(std::move(hooks)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

Axis::~Axis() {
  ending_ = true;
  Wake();
  thread_.join();
  close(wakeFd_);
}

void Axis::Wake() {
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) std::perror("quill serve: wake");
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
  Guard();
  if (walk_) walk_->Continue();
  EndWalkIfOver();
  if (macro_) macro_->Continue();
  EndMacroIfOver();
  SayHelloWhenIdle();
}

void Axis::WaitReady() {
  int waitMs = link_ ? kLongestPollMs : kReconnectEveryMs;
  if (link_) {
    const std::int64_t due = link_->client().NextDueMs() - link_->clock().NowMs();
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
  hellosSent_ = 0;
  helloAnswered_ = false;
  idleSinceMs_ = -1;
  WireEvents();
  hooks_.connected(index_, link_->path());
  SetState("connected", "");
}

void Axis::Gone(const std::string &why) {
  AnswerStart(Outcome::Fail(ErrorCode::Gone, "controller gone: " + why));
  EndOwnership();
  try {
    link_.reset();
  } catch (...) {
    // Ending a child that has already gone.
  }
  SetState("gone", why);
}

// A motion the client gave up on (no answer in time, a line that was not a frame) ends
// without an end word: the clients are told, and its holder stops vouching for it.
void Axis::ForgetAbandoned() {
  const bool running = link_ && link_->client().MotionActive();
  if (!ticket_ || walk_ || macro_ || running) return;
  const std::string why = problem_.empty() ? "not started" : problem_;
  Publish("motion",
          {{"id", motionId_}, {"state", "abandoned"}, {"reason", why}, {"owner", ownerName_}});
  AnswerStart(Outcome::Fail(ErrorCode::Timeout, why));
  EndOwnership();
}

// The registry decides: a motion whose epoch of control has ended (its holder left, or
// another client took the axis) stops at once.
void Axis::Guard() {
  if (!ticket_ || !link_->client().MotionActive() || registry_.StillHeld(index_, *ticket_)) return;
  const bool left = registry_.NameOf(ownerSecret_).empty();
  Publish("notice", {{"text", left ? "stopped: the client that started the motion has gone"
                                   : "stopped: the client that started the motion lost control"}});
  if (walk_) {
    walk_->Stop();
  } else if (macro_) {
    macro_->Stop();
  } else {
    link_->client().Stop();
  }
}

// HELLO ends a running motion, so it goes out only once frames have shown none for a while.
// Its answer is taken as it comes (OnFrame): the thread never waits for it, so a request that
// comes meanwhile is not held up. A HELLO lost on the line (a receive error while idle leaves
// no trace) is sent again once its answer is overdue, a few times at most.
void Axis::SayHelloWhenIdle() {
  fqclient::Client &client = link_->client();
  const std::int64_t now = link_->clock().NowMs();
  const bool overdue = hellosSent_ == 0 || now - helloSentMs_ >= fqclient::kHelloBoundMs;
  if (helloAnswered_ || hellosSent_ >= kMostHellos || !overdue || idleSinceMs_ < 0 ||
      now - idleSinceMs_ < kHelloSettleMs || client.MotionActive())
    return;
  ++hellosSent_;
  helloSentMs_ = now;
  client.SendTyped("HELLO");
}

void Axis::WireEvents() {
  fqclient::Client &client = link_->client();
  client.SetKeepGate(
      [this] { return ticket_ && registry_.Vouches(index_, *ticket_, link_->clock().NowMs()); });
  fqclient::Events &events = client.events();
  events.frame = [this](std::string_view line, const fqclient::Frame &frame) {
    OnFrame(line, frame);
  };
  events.motionStarted = [this](std::uint32_t id) { OnStarted(id); };
  events.motionEnded = [this](const fqclient::MotionResult &result) { OnEnded(result); };
  events.staleRetry = [this](std::uint32_t staleId, std::uint32_t newId) {
    Publish("notice", {{"text", "the stop button raised \"last\": id " + std::to_string(staleId) +
                                    " was stale, sent again as " + std::to_string(newId)}});
  };
}

void Axis::OnFrame(std::string_view line, const fqclient::Frame &frame) {
  const double t = EpochMs();
  if (const auto *hello = std::get_if<fqclient::Hello>(&frame)) {
    helloAnswered_ = true;
    std::lock_guard lock(mutex_);
    firmware_ = hello->firmware;
  }
  if (const auto *status = std::get_if<fqclient::Status>(&frame)) {
    if (status->Moving()) {
      idleSinceMs_ = -1;
    } else if (idleSinceMs_ < 0) {
      idleSinceMs_ = link_->clock().NowMs();
    }
    std::lock_guard lock(mutex_);
    lastFrame_ = json::parse(line); // the newest status frame, as a new client first sees it
    // Kept as the page plots it: counted from the origin this frame reports.
    history_.Add(t, std::int64_t{status->position} - status->origin, status->current);
  }
  // The frame goes on as the controller sent it.
  hooks_.publish("frame", "{\"axis\":" + std::to_string(index_) + ",\"t\":" + std::to_string(t) +
                              ",\"frame\":" + std::string(line) + "}");
}

void Axis::OnStarted(std::uint32_t id) {
  motionId_ = id;
  Publish("motion", {{"id", id}, {"state", "started"}, {"owner", ownerName_}});
  AnswerStart(Outcome::Ok(
      {{"accepted", true}, {"reason", "STARTED"}, {"id", id}, {"motions", startMotions_}}));
}

// A refusal of a start some client waits for is that client's answer; every other end is
// an event for all. A goto's motions are told by its walk.
void Axis::OnEnded(const fqclient::MotionResult &result) {
  const bool refused = result.outcome == fqclient::MotionOutcome::Refused;
  const bool answered = refused && startJob_;
  AnswerStart(Outcome::Ok({{"accepted", !refused},
                           {"reason", result.reason},
                           {"id", result.id},
                           {"motions", startMotions_}}));
  if (walk_ || macro_) return; // they say how their motions went
  if (!answered) {
    Publish("motion", {{"id", result.id},
                       {"state", fqclient::OutcomeName(result.outcome)},
                       {"reason", result.reason},
                       {"owner", ownerName_},
                       {"more", false}});
  }
  EndOwnership();
}

// "more": the walk goes on to its next motion (unless its client stops vouching first).
void Axis::OnWalkMotionEnded(std::size_t index, const fqclient::MotionResult &result) {
  if (index == 0 && result.outcome == fqclient::MotionOutcome::Refused) return; // answered
  Publish("motion", {{"id", result.id},
                     {"state", fqclient::OutcomeName(result.outcome)},
                     {"reason", result.reason},
                     {"owner", ownerName_},
                     {"more", walk_->Active()}});
}

// A walk that is over says how it ended (arrived, short, cancelled, ...), and where.
void Axis::EndWalkIfOver() {
  if (!walk_ || walk_->Active()) return;
  const fqclient::WalkResult result = *walk_->Result();
  walk_.reset();
  if (result.outcome == fqclient::WalkOutcome::Abandoned) {
    AnswerStart(Outcome::Fail(ErrorCode::Timeout, problem_.empty() ? "no answer" : problem_));
  }
  Publish("walk", {{"outcome", fqclient::OutcomeName(result.outcome)},
                   {"started", result.started},
                   {"position", result.position},
                   {"owner", ownerName_}});
  EndOwnership();
}

bool Axis::Moving() const {
  const fqclient::Client &client = link_->client();
  return client.MotionActive() || walk_ || macro_ ||
         (client.LastStatus() && client.LastStatus()->Moving());
}

void Axis::EndOwnership() {
  ticket_.reset();
  ownerSecret_.clear();
  ownerName_.clear();
  walk_.reset();
  macro_.reset();
}

void Axis::AnswerStart(Outcome outcome) {
  if (!startJob_) return;
  const std::shared_ptr<Job> job = std::move(startJob_);
  startJob_.reset();
  job->Finish(std::move(outcome));
}

void Axis::Publish(const std::string &event, json data) {
  data["axis"] = index_;
  hooks_.publish(event, data.dump());
}

void Axis::SetState(const std::string &state, const std::string &why) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == state && why_ == why) return;
    const bool back = state_ == "gone" && state == "connected";
    state_ = state;
    why_ = why;
    if (state == "gone") hooks_.say(source_.name + ": " + why);
    if (back) hooks_.say(source_.name + ": connected again");
  }
  Publish("axis", {{"state", state}, {"why", why}});
}

std::optional<json> Axis::HelloFrame() const {
  std::lock_guard lock(mutex_);
  if (firmware_.empty()) return std::nullopt;
  return json{{"type", "hello"}, {"protocol", fqclient::kProtocolVersion}, {"firmware", firmware_}};
}

json Axis::Snapshot() const {
  json snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = {{"axis", index_},
                {"name", source_.name},
                {"state", state_},
                {"why", why_},
                {"firmware", firmware_},
                {"frame", lastFrame_ ? *lastFrame_ : json()},
                {"history", history_.Json()}};
  }
  const std::optional<fqclient::Units> &units = source_.device.units;
  snapshot["units"] = units ? json{{"name", units->name},
                                   {"stepsPerUnit", units->stepsPerUnit},
                                   {"stepsPerUnitText", units->stepsPerUnit.Text()}}
                            // exact, for the page
                            : json();
  snapshot["rate"] = source_.rateHz ? json(*source_.rateHz) : json();
  json macros = json::array();
  for (const Macro &macro : source_.macros)
    macros.push_back({{"name", macro.name}, {"lines", macro.lines.size()}});
  snapshot["macros"] = macros;
  snapshot["controller"] = NameOrNull(registry_.HolderName(index_));
  return snapshot;
}

// ---- Jobs ----

void Axis::Submit(const std::shared_ptr<Job> &job) {
  {
    std::lock_guard lock(mutex_);
    if (job->request().verb == Verb::Stop) {
      // What was asked before the STOP is not carried out after it.
      std::erase_if(jobs_, [](const std::shared_ptr<Job> &queued) {
        return StartsMotion(queued->request().verb) &&
               queued->Drop(Outcome::Fail(ErrorCode::Superseded,
                                          "a STOP came before it started: nothing was sent"));
      });
    }
    jobs_.push_back(job);
  }
  Wake();
}

void Axis::RunJobs() {
  std::optional<Outcome> lastStop; // STOPs queued together are answered by one
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    if (!job->Claim()) continue; // dropped: its deadline passed or its sender went
    const bool stop = job->request().verb == Verb::Stop;
    if (stop && lastStop) {
      job->Finish(*lastStop);
      continue;
    }
    lastStop.reset();
    if (!stop && fqclient::SteadyClock().NowMs() >= job->deadlineMs()) {
      job->Finish(Outcome::Fail(ErrorCode::NotStarted,
                                "the controller's thread was busy: not started in time, "
                                "nothing was sent"));
      continue;
    }
    std::optional<Outcome> outcome;
    try {
      outcome = Execute(job->request(), job);
    } catch (const fqclient::TransportError &e) {
      job->Finish(Outcome::Fail(ErrorCode::Gone, std::string("controller gone: ") + e.what()));
      throw;
    } catch (const fqclient::ArgumentError &e) {
      outcome = Outcome::Fail(ErrorCode::BadParams, e.what());
    } catch (const fqclient::TimeoutError &e) {
      problem_ = e.what();
      outcome = Outcome::Fail(ErrorCode::Timeout, e.what());
    } catch (const std::exception &e) {
      outcome = Outcome::Fail(ErrorCode::Internal, e.what());
    }
    if (!outcome) continue; // a start: answered by the frame that shows it
    if (stop) lastStop = *outcome;
    job->Finish(std::move(*outcome));
  }
}

// Control, then whether the axis can take it now; nothing is sent for a refusal.
std::optional<Outcome> Axis::Refusal(const Request &r) {
  if (!registry_.Holds(index_, r.client)) {
    const std::string holder = registry_.HolderName(index_);
    return Outcome::Fail(
        ErrorCode::NoControl,
        (holder.empty() ? "nobody holds " + source_.name : source_.name + " is held by " + holder) +
            ": take control first");
  }
  fqclient::Client &client = link_->client();
  if (r.verb == Verb::Plain && r.plain.refusedWhileMoving && Moving())
    return Outcome::Fail(ErrorCode::Busy, std::string(r.plain.word) + " is refused while moving");
  if (StartsMotion(r.verb)) {
    if (client.MotionActive() || walk_ || macro_)
      return Outcome::Fail(ErrorCode::Busy, "a motion is running: stop it first");
    const std::int64_t silentMs = link_->clock().NowMs() - client.LastStatusMs();
    if (!client.LastStatus() || silentMs > fqclient::kStatusBoundMs) {
      return Outcome::Fail(ErrorCode::Silent, "no status frame from the controller for " +
                                                  std::to_string(silentMs) +
                                                  " ms: nothing was sent");
    }
  }
  return std::nullopt;
}

std::optional<Outcome> Axis::Execute(const Request &r, const std::shared_ptr<Job> &job) {
  if (r.verb == Verb::Take) return Take(r);
  if (!link_) {
    std::lock_guard lock(mutex_);
    return Outcome::Fail(ErrorCode::Gone, source_.name + " is gone: " + why_);
  }
  fqclient::Client &client = link_->client();
  if (r.verb == Verb::Stop) {
    const Outcome stopped = Command("STOP", [&] { return client.Stop(); });
    if (walk_) walk_->Stop();   // its motion has stopped: the rest is not started
    if (macro_) macro_->Stop(); // and no line after it
    EndWalkIfOver();
    EndMacroIfOver();
    return stopped;
  }
  if (std::optional<Outcome> refused = Refusal(r)) return refused;
  using fqclient::MotionKind;
  switch (r.verb) {
    case Verb::Jog:
      return StartMotion(r, job, {MotionKind::Run, r.direction, r.rateHz, kJogSteps, kJogBudgetMs});
    case Verb::Run:
    case Verb::Load:
      return StartMotion(r, job,
                         {r.verb == Verb::Run ? MotionKind::Run : MotionKind::Load, r.direction,
                          r.rateHz, r.steps, r.durationMs});
    case Verb::Goto:
      return Goto(r, job);
    case Verb::Move:
      return Move(r, job);
    case Verb::Macro:
      return StartMacro(r);
    case Verb::Plain:
      return Command(std::string(r.plain.word),
                     [&] { return client.Command(r.plain.word, r.numbers); });
    default:
      return Outcome::Fail(ErrorCode::BadParams, "not a command for one controller");
  }
}

// The motion is the holder's from here: kept while the registry says it vouches, and
// answered once a frame shows it started or refused. Nothing of it is kept if it is not sent.
std::optional<Outcome> Axis::StartMotion(const Request &r, const std::shared_ptr<Job> &job,
                                         const fqclient::MotionRequest &motion) {
  fqclient::ValidateMotion(motion);
  registry_.Keep(r.client, link_->clock().NowMs()); // the start vouches for its first moments
  motionId_ = link_->client().StartMotion(motion);
  Own(r, job, 1);
  return std::nullopt;
}

// The holder's ticket for what was just sent, and the start's answer to come.
void Axis::Own(const Request &r, const std::shared_ptr<Job> &job, std::size_t motions) {
  ticket_ = registry_.TicketFor(index_, r.client);
  ownerSecret_ = r.client;
  ownerName_ = registry_.NameOf(r.client);
  startJob_ = job;
  startMotions_ = motions;
  problem_.clear();
}

// Control from another client only with force: its motion stops first (Guard: its epoch has
// ended).
std::optional<Outcome> Axis::Take(const Request &r) {
  const std::string other = registry_.OtherHolder(index_, r.client);
  if (!other.empty() && !r.force) {
    return Outcome::Fail(ErrorCode::NoControl, source_.name + " is held by " + other +
                                                   ": take it with force, which stops its motion");
  }
  if (!registry_.Take(index_, r.client))
    return Outcome::Fail(ErrorCode::UnknownClient, "unknown client: its connection is not open");
  if (link_) Guard();
  EndWalkIfOver();
  return Outcome::Ok({{"command", "take"}, {"accepted", true}});
}

// A move by a distance: no origin changes where it goes.
std::optional<Outcome> Axis::Move(const Request &r, const std::shared_ptr<Job> &job) {
  const std::optional<fqclient::Status> &status = link_->client().LastStatus();
  try {
    return Walk(r, job,
                fqclient::PlanMove(status->position, status->limit, r.target,
                                   {r.rateHz, source_.budgetMs}));
  } catch (const fqclient::PlanRefused &e) {
    return Outcome::Fail(ErrorCode::BadParams, e.what());
  }
}

// A move to a position: one or more motions towards it (a long one is split so that each
// stays within one motion's budgets), walked one after the other while the holder vouches.
std::optional<Outcome> Axis::Goto(const Request &r, const std::shared_ptr<Job> &job) {
  const std::optional<fqclient::Status> &status = link_->client().LastStatus();
  // The target counts from the origin the controller reports, as every front end counts; the
  // travel limit lies around the controller's own 0.
  const std::int64_t low = -std::int64_t{status->limit} - status->origin;
  const std::int64_t high = std::int64_t{status->limit} - status->origin;
  if (r.target < low || r.target > high) {
    return Outcome::Fail(ErrorCode::BadParams,
                         "target " + std::to_string(r.target) +
                             " lies outside the travel limit: from the origin, " +
                             std::to_string(low) + ".." + std::to_string(high));
  }
  try {
    return Walk(r, job,
                fqclient::PlanGoto(status->position, status->limit, r.target + status->origin,
                                   {r.rateHz, source_.budgetMs}));
  } catch (const fqclient::PlanRefused &e) {
    return Outcome::Fail(ErrorCode::BadParams, e.what());
  }
}

std::optional<Outcome> Axis::Walk(const Request &r, const std::shared_ptr<Job> &job,
                                  fqclient::MovePlan plan) {
  if (plan.motions.empty())
    return Outcome::Ok({{"accepted", true}, {"reason", "already there"}, {"motions", 0}});
  const std::size_t motions = plan.motions.size();
  registry_.Keep(r.client, link_->clock().NowMs());
  walk_.emplace(link_->client(), std::move(plan));
  walk_->SetContinueGate(
      [this] { return ticket_ && registry_.Vouches(index_, *ticket_, link_->clock().NowMs()); });
  walk_->events().motionEnded = [this](std::size_t index, const fqclient::MotionResult &result) {
    OnWalkMotionEnded(index, result);
  };
  try {
    walk_->Start();
  } catch (...) {
    walk_.reset(); // nothing went out
    throw;
  }
  Own(r, job, motions);
  return std::nullopt;
}

// A macro is checked in full from the reported state before its first line goes out; one
// line that would fail refuses it, named, with nothing sent.
Outcome Axis::StartMacro(const Request &r) {
  if (r.macro >= static_cast<std::int64_t>(source_.macros.size()))
    return Outcome::Fail(ErrorCode::BadParams,
                         source_.name + " has no macro " + std::to_string(r.macro));
  const Macro &macro = source_.macros[static_cast<std::size_t>(r.macro)];
  if (const std::optional<std::string> why =
          Macro_Refusal(*link_, *link_->client().LastStatus(), macro)) {
    return Outcome::Fail(ErrorCode::BadParams,
                         "macro " + macro.name + " " + *why + ": nothing was sent");
  }
  registry_.Keep(r.client, link_->clock().NowMs());
  Own(r, nullptr, 0);
  macroIndex_ = static_cast<std::size_t>(r.macro);
  macro_.emplace(
      *link_, macro,
      [this] { return ticket_ && registry_.Vouches(index_, *ticket_, link_->clock().NowMs()); },
      [this](std::size_t line) { PublishMacro(line); });
  macro_->Continue();
  const std::size_t lines = macro.lines.size();
  EndMacroIfOver();
  return Outcome::Ok({{"accepted", true}, {"macro", macro.name}, {"lines", lines}});
}

// Progress for every page: the line running, k of n, and at the end how it ended.
void Axis::PublishMacro(std::size_t line) {
  const Macro &macro = source_.macros[macroIndex_];
  const BatchLine &at = macro.lines[line];
  const bool over = macro_ && !macro_->Active();
  Publish("macro", {{"name", macro.name},
                    {"state", over ? MacroOutcomeName(macro_->outcome()) : "running"},
                    {"line", line + 1},
                    {"lines", macro.lines.size()},
                    {"text", WithoutComment(at.text)},
                    {"pass", at.pass},
                    {"why", over ? macro_->why() : ""},
                    {"owner", ownerName_}});
}

void Axis::EndMacroIfOver() {
  if (!macro_ || macro_->Active()) return;
  PublishMacro(std::min(macro_->line(), source_.macros[macroIndex_].lines.size() - 1));
  EndOwnership();
}

Outcome Axis::Command(const std::string &word,
                      const std::function<fqclient::CommandResult()> &send) {
  const fqclient::CommandResult result = send();
  return Outcome::Ok({{"command", word},
                      {"accepted", result.accepted},
                      {"reason", result.reason},
                      {"id", result.id}});
}

} // namespace quilltool::serve
