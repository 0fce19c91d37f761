// The protocol client: frames in, command lines out, ids, lease keeping, bounded waits.
//
// A Client talks to one controller over a Transport and measures time only with its Clock.
// It never prints, never touches the terminal and never installs signal handlers: callers
// get events through callbacks and stop a motion through a cancel flag or Stop().
//
// Ids: every state-changing line (RUN, LOAD, STOP, RELEASE, ZERO, LIMIT) carries a fresh id,
// above both the newest "last" the controller reported and every id sent before. A RUN or
// LOAD refused "STALE_ID" (the stop button raised "last" while the line was on its way) is
// sent once more with a new id and the caller is told; nothing else is ever retried.
//
// Answers: the controller never answers a line directly; the next status frames show what it
// did. A frame formatted before the line arrived can come first, so each wait looks for the
// frame that can only follow the line: its id consumed ("last" at or above it), or the motion
// running under it, or a refusal that names it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "frames.h"
#include "transport.h"

namespace fqclient {

// Bounds of every wait, and the lease renewal period.
inline constexpr std::int64_t kHelloBoundMs = 1000; // HELLO to hello frame
inline constexpr std::int64_t kStatusBoundMs = 500; // between status frames; line to answer
inline constexpr std::int64_t kKeepEveryMs = 250;   // KEEP while a motion runs
inline constexpr std::int64_t kLeaseMs = 750;       // the controller's lease
// A motion must show its end by its time budget (counted from its start line) plus this; a
// controller whose frames still show it running then is not believed: the client stops
// renewing the lease, sends STOP and reports a protocol error. The end frame is owed within
// about 45 ms; the rest is room for a host or a simulator that falls behind.
inline constexpr std::int64_t kEndMarginMs = 1000;

struct Progress {
  std::uint32_t id = 0;
  std::uint32_t done = 0;   // pulses done
  std::uint32_t budget = 0; // of this step budget
  std::int32_t position = 0;
  std::uint32_t currentHz = 0;
  std::int64_t elapsedMs = 0; // since the start line was sent
};

enum class MotionOutcome {
  Ended,     // ran and ended on its own or by the controller: reason is the end word
  Refused,   // never started: reason is the refusal word
  Cancelled, // stopped by the caller (cancel flag, Stop()): reason is what the frame showed
};

struct MotionResult {
  MotionOutcome outcome = MotionOutcome::Ended;
  std::string reason;
  std::uint32_t id = 0; // the id the motion last went out with
  bool retried = false; // a stale refusal was sent again with a new id
  Status status;        // the frame that showed the end
  std::int64_t elapsedMs = 0;
};

struct CommandResult {
  bool accepted = false;
  std::string reason; // the word that answered the line
  std::uint32_t id = 0;
  Status status; // the frame that answered it
};

// Callbacks; any may be left empty. They run inside the client's calls.
struct Events {
  std::function<void(std::string_view line, const Frame &frame)> frame; // every frame
  std::function<void(std::uint32_t id)> motionStarted;                  // start confirmed
  std::function<void(const Progress &)> progress;                       // each frame meanwhile
  std::function<void(std::uint32_t staleId, std::uint32_t newId)> staleRetry;
  std::function<void(const MotionResult &)> motionEnded;
};

class Client {
 public:
  Client(Transport &transport, Clock &clock);
  // With a motion that may still run: sends STOP and waits (bounded) for the frame showing it.
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  Events &events() { return events_; }
  // Checked while waiting; when it becomes true a running motion is stopped.
  void SetCancelFlag(const std::atomic<bool> *cancel) { cancel_ = cancel; }
  // Asked before each KEEP falls due; while it answers false the KEEP is skipped and the lease
  // runs down. For callers that keep a motion only while someone vouches for it.
  void SetKeepGate(std::function<bool()> gate) { keepGate_ = std::move(gate); }

  // HELLO; the hello frame within 1 s. Note that HELLO ends a running motion ("CONNECTED").
  Hello SayHello();
  // STATUS; the next status frame within 500 ms.
  Status RequestStatus();
  // The next status frame within 500 ms, without sending anything.
  Status WaitStatus();
  // The newest status frame received, if any, and the clock time it arrived.
  const std::optional<Status> &LastStatus() const { return lastStatus_; }
  std::int64_t LastStatusMs() const { return lastStatusMs_; }

  // Each sends its line with a fresh id and waits up to 500 ms for the frame answering it.
  // STOP needs no fresh id: once none is left it goes out with the largest, which the
  // controller still obeys. Stop during a tracked motion ends it as cancelled (a STOP
  // already sent is waited for).
  CommandResult Stop();
  CommandResult Release();
  CommandResult Zero();
  CommandResult Limit(std::int64_t limitSteps); // ArgumentError before sending if out of range
  // Any command of the controller's table that answers with its word once done (RELEASE,
  // ZERO, LIMIT and the like; line_grammar.h): sent with a fresh id and its numbers after
  // the id. ArgumentError, nothing sent, for another word or another count.
  CommandResult Command(std::string_view word, const std::vector<std::int64_t> &numbers = {});

  // Runs one motion to its end: checks the request (ArgumentError, nothing sent), sends it,
  // confirms the start, keeps the lease, reports progress, and returns the end or refusal
  // word. With the cancel flag set it sends STOP and returns once a frame shows the stop; set
  // before the start line went out, it sends nothing and returns Cancelled with id 0.
  MotionResult Move(const MotionRequest &request);

  // The same in pieces, for callers with their own event loop: start, then call Poll (or any
  // waiting call) at least by NextDueMs(); the end comes through events().motionEnded.
  // Returns the id, or 0 when the cancel flag was set before the line went out (none was).
  std::uint32_t StartMotion(const MotionRequest &request);
  bool MotionActive() const { return motion_.has_value(); }
  // How the motion started last ended, once it has; nothing while it runs, or when the client
  // dropped it without an end word (its error was thrown).
  const std::optional<MotionResult> &LastMotionEnd() const { return finished_; }
  // Sends a line as given (a line feed is added). A RUN or LOAD line the controller would
  // accept is tracked like StartMotion's, but never retried; one whose id is not above the
  // newest "last" is not tracked (it is refused stale). Ids in it count as sent.
  void SendTyped(std::string_view line);
  // Handles what has arrived, sends a KEEP that is due, checks the bounds; never waits.
  void Poll();
  // When Poll must run next to keep the lease and the bounds, or the far future.
  std::int64_t NextDueMs() const;
  // The transport's pollable descriptor (-1 if none), for callers' event loops.
  int PollFd() const { return transport_.PollFd(); }

  // Waits for the next frame until deadlineMs (keeping the lease meanwhile); nothing if none
  // came in time or the cancel flag is set.
  std::optional<Frame> ReadFrame(std::int64_t deadlineMs);

 private:
  struct TrackedMotion {
    std::uint32_t id = 0;
    MotionRequest request;
    bool retryAllowed = false;
    bool retried = false;
    bool confirmed = false;
    std::int64_t sentMs = 0;
    std::int64_t nextKeepMs = 0;
    std::int64_t statusDueMs = 0; // the next status frame is owed by then
    std::string reasonBefore;     // newest reason word when the line went out
    std::uint32_t stopId = 0;     // a STOP sent for it, 0 if none
    bool stopFresh = true;        // its id was above every id seen and sent
    std::int64_t stopSentMs = 0;
    std::string reasonBeforeStop; // newest reason word when the STOP went out
  };

  void SendLine(std::string_view line);
  std::uint32_t NextId();
  std::uint32_t FreshIdAfterSeen() const;
  std::uint32_t StopId(bool &fresh) const;
  void SendStart(TrackedMotion &motion, const std::string &line);
  // What a command line waits for: the word of its frame (empty: any frame without motion),
  // and whether a stale refusal can answer it (never for STOP).
  struct Expected {
    std::uint32_t id;
    std::string doneWord;
    bool canBeStale;
  };
  CommandResult RunCommand(const std::string &line, const Expected &expected);
  CommandResult AwaitAnswer(const std::string &line, const Expected &expected,
                            const std::string &reasonBefore, std::int64_t deadlineMs);
  CommandResult StopMotion();
  void AwaitMotionEnd();

  std::optional<Frame> Await(std::int64_t deadlineMs, bool honourCancel);
  template <typename Kind>
  std::optional<Kind> Next(std::int64_t deadlineMs);
  std::optional<Frame> TakeFrame();
  void CheckLineLength();
  void HandleStatus(const Status &status);
  void TrackAnswer(const Status &status);
  void TrackRunning(const Status &status);
  void FinishMotion(MotionOutcome outcome, const Status &status);
  void KeepAndCheckBounds();
  void BeginStop();
  void AbandonMotion();
  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(); }

  Transport &transport_;
  Clock &clock_;
  Events events_;
  const std::atomic<bool> *cancel_ = nullptr;
  std::function<bool()> keepGate_;
  std::string received_;    // bytes not yet part of a complete line
  std::string lastLine_;    // the newest frame as received
  bool firstLine_ = true;   // the first line may be the tail of a frame cut by opening
  bool discarding_ = false; // dropping the rest of a line too long to be a frame
  std::optional<Status> lastStatus_;
  std::int64_t lastStatusMs_ = 0;
  std::uint32_t lastIdSent_ = 0;
  std::optional<TrackedMotion> motion_;
  std::optional<MotionResult> finished_; // how the last tracked motion ended
};

} // namespace fqclient
