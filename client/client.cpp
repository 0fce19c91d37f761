// The protocol client: reading frames, matching answers to lines, keeping a motion's lease.
#include "client.h"

#include <algorithm>

#include "errors.h"
#include "line_grammar.h"

namespace fqclient {

namespace {

constexpr std::size_t kLongestLine = 512; // a status frame is at most 239 bytes
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kCancelCheckMs = 20; // longest wait before the cancel flag is looked at
constexpr int kReadsPerPoll = 8;

const std::string kBadCommand = "BAD_COMMAND";
const std::string kStaleId = "STALE_ID";
const std::string kStopped = "STOPPED";

enum class Answer { None, Started, Stale, Refused, Ended, Done };

// What a status frame says about a RUN or LOAD line sent with this id.
Answer StartAnswer(std::uint32_t id, const std::string &reasonBefore, const Status &s) {
  if (s.Moving() && s.motion == id) return Answer::Started;
  if (s.reason == kStaleId) return s.last >= id ? Answer::Stale : Answer::None;
  if (s.last >= id) {
    // A press raises "last" by one: a press before the line arrived shows "last" equal to
    // the id (and the line itself will be refused as stale); after a start it shows more.
    if (s.reason == "BUTTON_STOP" && s.last == id) return Answer::None;
    if (s.Moving()) return Answer::None; // another host's motion; ours will be refused busy
    if (s.reason == "BUSY_OR_BUTTON" || s.reason == "TRAVEL_LIMIT") return Answer::Refused;
    return Answer::Ended; // started and ended before a frame showed it running
  }
  // A refused line consumes no id; only a change of the word tells it apart.
  if (s.reason == kBadCommand && reasonBefore != kBadCommand) return Answer::Refused;
  return Answer::None;
}

// What a status frame says about a RELEASE, ZERO, LIMIT or STOP line sent with this id.
// doneWord empty: any frame with the id consumed and no motion running (STOP).
Answer CommandAnswer(std::uint32_t id, const std::string &doneWord, bool canBeStale,
                     const std::string &reasonBefore, const Status &s) {
  if (canBeStale && s.reason == kStaleId && s.last >= id) return Answer::Stale;
  if (s.last >= id && !s.Moving() && (doneWord.empty() || s.reason == doneWord)) {
    return Answer::Done;
  }
  if (s.reason == kBadCommand && reasonBefore != kBadCommand) return Answer::Refused;
  return Answer::None;
}

// A STOP with a fresh id shows in the first frame without motion that has consumed it; one
// with the largest id, which was consumed before, only in a frame with its word.
bool StopShown(std::uint32_t id, bool fresh, const Status &s) {
  return s.last >= id && !s.Moving() && (fresh || s.reason == kStopped);
}

} // namespace

Client::Client(Transport &transport, Clock &clock) : transport_(transport), clock_(clock) {}

Client::~Client() {
  if (!motion_) return;
  try {
    if (motion_->stopId == 0) BeginStop();
    AwaitMotionEnd();
  } catch (...) {
    // Best effort only: the lease ends the motion within 750 ms whatever happens here.
  }
}

// ---- Lines out, frames in ----

void Client::SendLine(std::string_view line) {
  transport_.Write(std::string(line) + "\n");
  if (const std::optional<std::uint32_t> id = ReadLineId(line)) {
    lastIdSent_ = std::max(lastIdSent_, *id);
  }
}

// Ids are chosen only once a status frame has shown the controller's "last".
std::uint32_t Client::NextId() {
  if (!lastStatus_) WaitStatus();
  const std::uint32_t id = FreshIdAfterSeen();
  if (id == 0) {
    throw Error("no fresh id left: the controller has consumed id " + std::to_string(kMaxId) +
                "; reset it");
  }
  return id;
}

// Above the newest "last" seen and every id sent; 0 when none is left.
std::uint32_t Client::FreshIdAfterSeen() const {
  const std::uint32_t base = std::max(lastStatus_ ? lastStatus_->last : 0U, lastIdSent_);
  return base >= kMaxId ? 0 : base + 1;
}

// The controller obeys STOP whatever its id, so a STOP never waits for a status frame: a
// fresh id when there is one (above every id sent, even before "last" is known: a start
// under an id it has sent can only have been accepted if "last" was below it), else the
// largest.
std::uint32_t Client::StopId(bool &fresh) const {
  const std::uint32_t id = FreshIdAfterSeen();
  fresh = id != 0;
  return fresh ? id : kMaxId;
}

// A line longer than any frame is reported once; the rest of it, up to its line feed, is
// dropped as it comes, so the error neither repeats nor grows memory.
void Client::CheckLineLength() {
  if (discarding_) {
    const std::size_t end = received_.find('\n');
    if (end == std::string::npos) {
      received_.clear();
      return;
    }
    received_.erase(0, end + 1);
    discarding_ = false;
  }
  if (received_.size() > kLongestLine && received_.find('\n') == std::string::npos) {
    const std::string line = received_;
    received_.clear();
    discarding_ = true;
    throw ProtocolError("line too long", line);
  }
}

std::optional<Frame> Client::TakeFrame() {
  while (true) {
    const std::size_t end = received_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::string line = received_.substr(0, end);
    received_.erase(0, end + 1);
    // Opening the port can cut into a frame; its tail never starts a line with '{'.
    const bool cutTail = firstLine_ && (line.empty() || line.front() != '{');
    firstLine_ = false;
    if (cutTail) continue;
    lastLine_ = line;
    const Frame frame = ParseFrame(line);
    if (events_.frame) events_.frame(line, frame);
    if (const Status *status = std::get_if<Status>(&frame)) HandleStatus(*status);
    return frame;
  }
}

std::optional<Frame> Client::Await(std::int64_t deadlineMs, bool honourCancel) {
  try {
    while (true) {
      if (std::optional<Frame> frame = TakeFrame()) return frame;
      KeepAndCheckBounds();
      if (Cancelled()) {
        if (motion_ && motion_->stopId == 0) BeginStop();
        if (!motion_ && honourCancel) return std::nullopt;
      }
      const std::int64_t now = clock_.NowMs();
      if (now >= deadlineMs) return std::nullopt;
      std::int64_t wake = std::min(deadlineMs, NextDueMs());
      if (cancel_ != nullptr) wake = std::min(wake, now + kCancelCheckMs);
      transport_.Read(received_, wake);
      CheckLineLength();
      // What arrives at the deadline is too late for this wait; it stays for the next one.
      if (clock_.NowMs() >= deadlineMs) return std::nullopt;
    }
  } catch (...) {
    AbandonMotion();
    throw;
  }
}

std::optional<Frame> Client::ReadFrame(std::int64_t deadlineMs) {
  return Await(deadlineMs, true);
}

void Client::Poll() {
  try {
    for (int i = 0; i < kReadsPerPoll && transport_.Read(received_, clock_.NowMs()); ++i) {
      CheckLineLength();
    }
    while (TakeFrame()) {
    }
    KeepAndCheckBounds();
    if (Cancelled() && motion_ && motion_->stopId == 0) BeginStop();
  } catch (...) {
    AbandonMotion();
    throw;
  }
}

std::int64_t Client::NextDueMs() const {
  if (!motion_) return kFar;
  const TrackedMotion &m = *motion_;
  std::int64_t due = m.statusDueMs;
  if (m.stopId != 0) return std::min(due, m.stopSentMs + kStatusBoundMs);
  due = std::min(due, std::min(m.nextKeepMs, m.sentMs + m.request.durationMs + kEndMarginMs));
  if (!m.confirmed) due = std::min(due, m.sentMs + kStatusBoundMs);
  return due;
}

// ---- Plain requests ----

// The next frame of one kind until the deadline; frames of the other kind are handled too.
template <typename Kind>
std::optional<Kind> Client::Next(std::int64_t deadlineMs) {
  while (std::optional<Frame> frame = Await(deadlineMs, false)) {
    if (const Kind *wanted = std::get_if<Kind>(&*frame)) return *wanted;
  }
  return std::nullopt;
}

Hello Client::SayHello() {
  SendLine("HELLO");
  if (std::optional<Hello> hello = Next<Hello>(clock_.NowMs() + kHelloBoundMs)) return *hello;
  throw TimeoutError(TimeoutError::Kind::Hello, kHelloBoundMs,
                     "no hello frame within " + std::to_string(kHelloBoundMs) + " ms of HELLO");
}

Status Client::RequestStatus() {
  SendLine("STATUS");
  return WaitStatus();
}

Status Client::WaitStatus() {
  if (std::optional<Status> s = Next<Status>(clock_.NowMs() + kStatusBoundMs)) return *s;
  throw TimeoutError(TimeoutError::Kind::Status, kStatusBoundMs,
                     "no status frame within " + std::to_string(kStatusBoundMs) + " ms");
}

CommandResult Client::Stop() {
  if (motion_) return StopMotion();
  Poll();
  // Without a frame to learn "last" from, the STOP goes out all the same, since the
  // controller obeys it whatever its id, and its answer is known by the reason word alone.
  const bool lastKnown = lastStatus_ || Next<Status>(clock_.NowMs() + kStatusBoundMs);
  bool fresh = true;
  const std::uint32_t id = StopId(fresh);
  const bool byWord = !fresh || !lastKnown;
  return RunCommand(IdLine("STOP", id), {id, byWord ? kStopped : "", false});
}

// The frame showing the STOP ends the motion as cancelled. If the motion ended some other
// way first (its own end, a refusal), the STOP's frame is still owed and waited for.
CommandResult Client::StopMotion() {
  if (motion_->stopId == 0) BeginStop();
  const TrackedMotion m = *motion_;
  AwaitMotionEnd();
  if (finished_->outcome == MotionOutcome::Cancelled) {
    return {true, finished_->reason, m.stopId, finished_->status};
  }
  const Expected stop{m.stopId, m.stopFresh ? "" : kStopped, false};
  return AwaitAnswer(IdLine("STOP", m.stopId), stop, m.reasonBeforeStop,
                     m.stopSentMs + kStatusBoundMs);
}

CommandResult Client::Release() {
  return Command("RELEASE");
}

CommandResult Client::Zero() {
  return Command("ZERO");
}

CommandResult Client::Limit(std::int64_t limitSteps) {
  ValidateLimit(limitSteps);
  return Command("LIMIT", {limitSteps});
}

CommandResult Client::Command(std::string_view word, const std::vector<std::int64_t> &numbers) {
  const auto rules = CommandRules();
  const auto rule = std::ranges::find(rules, word, &CommandRule::word);
  if (rule == rules.end() || !rule->staleTestFirst || numbers.size() + 1 != rule->numbers) {
    throw ArgumentError("not a command of its own with " + std::to_string(numbers.size()) +
                        " numbers: " + std::string(word));
  }
  Poll();
  const std::uint32_t id = NextId();
  std::string line = IdLine(word, id);
  for (const std::int64_t n : numbers)
    line += " " + std::to_string(n);
  return RunCommand(line, {id, std::string(rule->doneWord), true});
}

CommandResult Client::RunCommand(const std::string &line, const Expected &expected) {
  const std::string reasonBefore = lastStatus_ ? lastStatus_->reason : "";
  SendLine(line);
  return AwaitAnswer(line, expected, reasonBefore, clock_.NowMs() + kStatusBoundMs);
}

CommandResult Client::AwaitAnswer(const std::string &line, const Expected &expected,
                                  const std::string &reasonBefore, std::int64_t deadline) {
  const std::uint32_t id = expected.id;
  bool anyStatus = false;
  while (std::optional<Frame> frame = Await(deadline, false)) {
    const Status *s = std::get_if<Status>(&*frame);
    if (s == nullptr) continue;
    anyStatus = true;
    switch (CommandAnswer(id, expected.doneWord, expected.canBeStale, reasonBefore, *s)) {
      case Answer::Done:
        return {true, s->reason, id, *s};
      case Answer::Stale:
      case Answer::Refused:
        return {false, s->reason, id, *s};
      default:
        break;
    }
  }
  // The same refusal twice in a row looks the same before and after; by now it is ours.
  if (anyStatus && lastStatus_->reason == kBadCommand)
    return {false, kBadCommand, id, *lastStatus_};
  if (!anyStatus) {
    throw TimeoutError(
        TimeoutError::Kind::Status, kStatusBoundMs,
        "no status frame within " + std::to_string(kStatusBoundMs) + " ms of " + line);
  }
  throw TimeoutError(TimeoutError::Kind::Answer, kStatusBoundMs,
                     "no answer to " + line + " within " + std::to_string(kStatusBoundMs) +
                         " ms (a line lost to a receive error leaves no trace)");
}

// ---- Motions ----

MotionResult Client::Move(const MotionRequest &request) {
  finished_.reset();
  if (StartMotion(request) == 0) {
    return {MotionOutcome::Cancelled, "", 0, false, lastStatus_.value_or(Status{}), 0};
  }
  AwaitMotionEnd();
  return *finished_;
}

// Every tracked motion ends or throws within a bound: its answer (500 ms), its status frames
// (500 ms apart), its time budget (plus kEndMarginMs), a STOP's frame (500 ms).
void Client::AwaitMotionEnd() {
  while (motion_)
    Await(clock_.NowMs() + kCancelCheckMs, false);
}

std::uint32_t Client::StartMotion(const MotionRequest &request) {
  ValidateMotion(request);
  if (motion_) throw Error("a motion is already running under id " + std::to_string(motion_->id));
  finished_.reset();
  Poll();
  TrackedMotion motion;
  motion.request = request;
  motion.retryAllowed = true;
  motion.id = NextId();
  if (Cancelled()) return 0;
  SendStart(motion, MotionLine(motion.id, request));
  motion_ = motion;
  return motion.id;
}

void Client::SendTyped(std::string_view line) {
  const std::optional<TypedMotion> typed = ReadMotionLine(line);
  // A start with an id not above the newest "last" is refused stale, and the frames before
  // its answer (that "last", no motion) would pass for its end: it goes out untracked.
  const bool stale = typed && lastStatus_ && typed->id <= lastStatus_->last;
  if (!typed || motion_ || stale) {
    SendLine(line);
    return;
  }
  finished_.reset();
  TrackedMotion motion;
  motion.id = typed->id;
  motion.request = typed->request;
  SendStart(motion, std::string(line));
  motion_ = motion;
}

void Client::SendStart(TrackedMotion &motion, const std::string &line) {
  motion.reasonBefore = lastStatus_ ? lastStatus_->reason : "";
  motion.confirmed = false;
  SendLine(line);
  motion.sentMs = clock_.NowMs();
  motion.nextKeepMs = motion.sentMs + kKeepEveryMs;
  motion.statusDueMs = std::max(motion.statusDueMs, motion.sentMs + kStatusBoundMs);
}

void Client::HandleStatus(const Status &status) {
  lastStatus_ = status;
  lastStatusMs_ = clock_.NowMs();
  if (!motion_) return;
  motion_->statusDueMs = lastStatusMs_ + kStatusBoundMs;
  if (motion_->stopId != 0) {
    if (StopShown(motion_->stopId, motion_->stopFresh, status)) {
      FinishMotion(MotionOutcome::Cancelled, status);
      return;
    }
  }
  if (motion_->confirmed) {
    TrackRunning(status);
  } else {
    TrackAnswer(status);
  }
}

void Client::TrackAnswer(const Status &status) {
  TrackedMotion &m = *motion_;
  switch (StartAnswer(m.id, m.reasonBefore, status)) {
    case Answer::Started:
      m.confirmed = true;
      if (events_.motionStarted) events_.motionStarted(m.id);
      TrackRunning(status);
      return;
    case Answer::Stale:
      if (m.retryAllowed && !m.retried && m.stopId == 0 && FreshIdAfterSeen() != 0) {
        const std::uint32_t staleId = m.id;
        m.retried = true;
        m.id = NextId();
        SendStart(m, MotionLine(m.id, m.request));
        if (events_.staleRetry) events_.staleRetry(staleId, m.id);
        return;
      }
      FinishMotion(MotionOutcome::Refused, status);
      return;
    case Answer::Refused:
      FinishMotion(MotionOutcome::Refused, status);
      return;
    case Answer::Ended:
      FinishMotion(MotionOutcome::Ended, status);
      return;
    default:
      return;
  }
}

void Client::TrackRunning(const Status &status) {
  TrackedMotion &m = *motion_;
  if (m.stopId != 0 && !status.Moving()) return; // the stop's own frame ends it
  if (!status.Moving() || status.motion != m.id) {
    FinishMotion(MotionOutcome::Ended, status);
    return;
  }
  if (!events_.progress) return;
  const auto budget = static_cast<std::uint32_t>(m.request.steps);
  events_.progress({m.id, budget - std::min(budget, status.remaining), budget, status.position,
                    status.current, clock_.NowMs() - m.sentMs});
}

void Client::FinishMotion(MotionOutcome outcome, const Status &status) {
  const TrackedMotion m = *motion_;
  motion_.reset();
  finished_ =
      MotionResult{outcome, status.reason, m.id, m.retried, status, clock_.NowMs() - m.sentMs};
  if (events_.motionEnded) events_.motionEnded(*finished_);
}

void Client::KeepAndCheckBounds() {
  if (!motion_) return;
  TrackedMotion &m = *motion_;
  const std::int64_t now = clock_.NowMs();
  if (now >= m.statusDueMs) {
    throw TimeoutError(TimeoutError::Kind::Status, kStatusBoundMs,
                       "no status frame within " + std::to_string(kStatusBoundMs) +
                           " ms during motion " + std::to_string(m.id));
  }
  if (m.stopId != 0 && now >= m.stopSentMs + kStatusBoundMs) {
    const std::uint32_t stopId = m.stopId;
    motion_.reset();
    throw TimeoutError(TimeoutError::Kind::Answer, kStatusBoundMs,
                       "STOP " + std::to_string(stopId) + " not shown within " +
                           std::to_string(kStatusBoundMs) + " ms");
  }
  if (!m.confirmed && now >= m.sentMs + kStatusBoundMs) {
    if (lastStatus_ && lastStatus_->reason == kBadCommand) {
      FinishMotion(MotionOutcome::Refused, *lastStatus_);
      return;
    }
    const std::string line = MotionLine(m.id, m.request);
    motion_.reset();
    throw TimeoutError(TimeoutError::Kind::Answer, kStatusBoundMs,
                       "no answer to " + line + " within " + std::to_string(kStatusBoundMs) +
                           " ms (a line lost to a receive error leaves no trace)");
  }
  if (m.stopId == 0 && now >= m.sentMs + m.request.durationMs + kEndMarginMs) {
    BeginStop();
    throw ProtocolError("motion " + std::to_string(m.id) + " still shown running " +
                            std::to_string(kEndMarginMs) + " ms after its time budget of " +
                            std::to_string(m.request.durationMs) + " ms",
                        lastLine_);
  }
  if (m.stopId == 0 && now >= m.nextKeepMs) {
    m.nextKeepMs += kKeepEveryMs;
    if (m.nextKeepMs <= now) m.nextKeepMs = now + kKeepEveryMs;
    if (!keepGate_ || keepGate_()) SendLine(KeepLine(m.id));
  }
}

void Client::BeginStop() {
  TrackedMotion &m = *motion_;
  m.stopId = StopId(m.stopFresh);
  m.stopSentMs = clock_.NowMs();
  m.reasonBeforeStop = lastStatus_ ? lastStatus_->reason : "";
  SendLine(IdLine("STOP", m.stopId));
}

void Client::AbandonMotion() {
  if (!motion_) return;
  const bool stopSent = motion_->stopId != 0;
  motion_.reset();
  if (stopSent) return;
  try {
    bool fresh = true;
    SendLine(IdLine("STOP", StopId(fresh)));
  } catch (...) {
    // The link is what failed; the lease ends the motion within 750 ms.
  }
}

} // namespace fqclient
