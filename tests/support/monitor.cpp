// Invariant monitor: the checks made at every pass boundary, and the hook that runs them.
#include "monitor.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "scenario.h" // ExpectedStatus, ExpectedHello

namespace monitor {

namespace {

// Watches the controller from outside and finds the first pass that breaks its rules. Once
// installed, the hook samples the board at pass boundaries and hands the sample, with the edges
// and bytes new since the last one, to Monitor::Check, which judges the state alone and then the
// change from the previous sample. The text a formatted frame should have is queued and compared
// when its last byte leaves, often many passes later. A power-on or StartFrom must set the
// baseline first, and after one break the monitor reports nothing more.
constexpr std::uint64_t kPulseWidthUnits = 10 * vb::kCyclesPerUs;    // 10 us
constexpr std::uint64_t kFirstPulseUnits = 10000 * vb::kCyclesPerUs; // 10 ms
constexpr std::uint32_t kLeaseMs = 750;
constexpr std::uint32_t kStatusPeriodMs = 100;
constexpr std::uint32_t kDebounceMs = 40;
constexpr std::uint32_t kIdMax = 2147483647U;
constexpr std::size_t kFrameMax = 239;
constexpr std::uint16_t kHelloLength = 55;
constexpr std::size_t kLineMax = 95;

constexpr std::array<const char *, 16> kReasons = {
    REASON_BOOT,         REASON_RELEASED,      REASON_STALE_ID,      REASON_BUSY_OR_BUTTON,
    REASON_TRAVEL_LIMIT, REASON_STARTED,       REASON_LEASE_EXPIRED, REASON_TIME_LIMIT,
    REASON_PULSE_LIMIT,  REASON_BUTTON_STOP,   REASON_BAD_COMMAND,   REASON_CONNECTED,
    REASON_STOPPED,      REASON_REFERENCE_SET, REASON_CONFIGURED,    REASON_SERIAL_ERROR};

// The words a stop made by the loop itself leaves, when no received byte could have replaced
// them later in the same pass: button, step generator, receive error.
constexpr std::array<const char *, 6> kLoopStops = {REASON_BUTTON_STOP,  REASON_LEASE_EXPIRED,
                                                    REASON_TIME_LIMIT,   REASON_PULSE_LIMIT,
                                                    REASON_TRAVEL_LIMIT, REASON_SERIAL_ERROR};

constexpr std::array<const char *, 12> kStatusKeys = {"type",      "protocol", "mode", "position",
                                                      "origin",    "limit",    "rate", "current",
                                                      "remaining", "motion",   "last", "reason"};

// Compares addresses, not text, so a reason counts only when it is the very REASON_ constant. A
// pointer to anything else is refused without being read, which lets Quoted and CheckState handle
// a damaged one.
template <std::size_t N>
bool OneOf(const char *word, const std::array<const char *, N> &words) {
  for (const char *w : words) {
    if (w == word) return true;
  }
  return false;
}

bool Moving(const ControllerView &v) {
  return v.motorMode == MODE_JOG || v.motorMode == MODE_LOAD;
}

// The id decides: a pass that ends motion 4 and starts motion 5 shows movement on both sides, yet
// CheckStop sees an end and CheckStep a start.
bool SameMotion(const ControllerView &a, const ControllerView &b) {
  return Moving(a) && Moving(b) && a.motionId == b.motionId;
}

bool Idle(const ControllerView &v) {
  return v.txOffset == v.txLength;
}

std::string ModeName(std::uint8_t mode) {
  switch (mode) {
    case MODE_JOG:
      return "JOG";
    case MODE_LOAD:
      return "LOAD";
    case MODE_HOLD:
      return "HOLD";
    default:
      return "RELEASED";
  }
}

// The status frame the controller owes for this state.
std::string StatusFrameOf(const ControllerView &v) {
  return scenario::ExpectedStatus({.mode = ModeName(v.motorMode),
                                   .position = v.commandedPosition,
                                   .origin = v.displayOrigin,
                                   .limit = v.travelLimit,
                                   .rate = v.targetRateHz,
                                   .current = v.currentRateHz,
                                   .remaining = v.operationRemaining,
                                   .motion = v.motionId,
                                   .last = v.lastCommandId,
                                   .reason = v.stopReason});
}

std::string Quoted(const char *reason) {
  return OneOf(reason, kReasons) ? std::string("\"") + reason + "\"" : "(not a reason word)";
}

// What the hook keeps between passes. The counts are positions in the board's growing logs; a
// pointer or span kept instead could dangle once a vector reallocates.
struct Installed {
  // Not owned: the monitor has to live until Uninstall or the next Install.
  Monitor *monitor = nullptr;
  BreakAction onBreak = PrintAndAbort;
  std::size_t edgesSeen = 0;
  std::size_t txSeen = 0;
  bool reported = false;
};
Installed installed;

// The pass hook: the first read of a power-on is main's boot reading; every later one ends
// a pass (the first of them: the boot state, before the first pass).
void OnPass(void *) {
  Installed &in = installed;
  const std::uint64_t reads = vb::ButtonReads();
  if (reads == 1) {
    in.monitor->PowerOn();
    in.edgesSeen = vb::Edges().size();
    in.txSeen = 0;
    return;
  }
  const std::vector<vb::Edge> &edges = vb::Edges();
  const std::vector<vb::TxByte> &tx = vb::TxLog();
  const std::span<const vb::Edge> newEdges(edges.data() + in.edgesSeen,
                                           edges.size() - in.edgesSeen);
  const std::span<const vb::TxByte> newTx(tx.data() + in.txSeen, tx.size() - in.txSeen);
  // Both positions move on before the check, so an action that returns does not get the same edges
  // and bytes a second time.
  in.edgesSeen = edges.size();
  in.txSeen = tx.size();
  if (!in.monitor->Check(ReadBoard(), newEdges, newTx) && !in.reported) {
    in.reported = true;
    in.onBreak(*in.monitor->FirstBreak());
  }
}

} // namespace

Sample ReadBoard() {
  Sample s;
  s.cycle = vb::Cycles();
  s.tickMs = vb::TickMs();
  // A count, not a byte: when it differs between two samples, the pass took in a received byte and
  // a command may have acted.
  s.rxData = vb::RdrCleanReads();
  s.step = vb::PinLevel(vb::Pin::Step);
  s.dir = vb::PinLevel(vb::Pin::Dir);
  s.enable = vb::PinLevel(vb::Pin::Enable);
  s.led = vb::PinLevel(vb::Pin::Led);
  s.button = vb::PinLevel(vb::Pin::Button);
  Controller_GetView(&s.view);
  return s;
}

std::string Break::Report() const {
  const ControllerView &v = sample.view;
  char text[1024];
  // Cycles become seconds at 80,000,000 a second: 100,000,000 gives 1, and the remaining
  // 20,000,000 / 80 gives 250000 us, printed as 1.250000. Text beyond the buffer is cut off, still
  // with its terminator.
  std::snprintf(
      text, sizeof text,
      "monitor: break after pass %llu of power-on %llu, virtual time %llu.%06llu s "
      "(cycle %llu), tick %u ms\n  %s\n"
      "  state: mode %u position %d origin %d limit %d direction %d rate %u current %u "
      "remaining %u motion %u last %u reason %s\n"
      "         pulse %d started %u duration %u keep %u ramp %u next-step %u pulse-cycle %u\n"
      "         status-pending %d hello-pending %d button %u/%u since %u rx %u discard %d "
      "tx %u/%u last-status %u\n"
      "  pins: STEP %u DIR %u ENABLE %u LED %u\n",
      static_cast<unsigned long long>(pass), static_cast<unsigned long long>(powerOn),
      static_cast<unsigned long long>(sample.cycle / 80000000),
      static_cast<unsigned long long>(sample.cycle % 80000000 / 80),
      static_cast<unsigned long long>(sample.cycle), sample.tickMs, what.c_str(), v.motorMode,
      v.commandedPosition, v.displayOrigin, v.travelLimit, v.motionDirection, v.targetRateHz,
      v.currentRateHz, v.operationRemaining, v.motionId, v.lastCommandId,
      Quoted(v.stopReason).c_str(), v.stepPulseHigh, v.operationStartedMs, v.operationDurationMs,
      v.lastKeepMs, v.lastRampMs, v.nextStepCycle, v.pulseStartedCycle, v.statusPending,
      v.helloPending, v.lastButtonReading, v.stableButtonState, v.buttonChangedMs, v.rxLength,
      v.rxDiscard, v.txOffset, v.txLength, v.lastStatusMs, sample.step, sample.dir, sample.enable,
      sample.led);
  return text;
}

void Monitor::PowerOn() {
  ++powerOns_;
  pass_ = 0;
  havePrevious_ = false;
  Forget();
}

// Starts in the middle of a run, without the boot check. Take the sample with no frame in flight:
// the queue of expected frames is emptied, and one already on its way would end as a frame that no
// pass formatted.
void Monitor::StartFrom(const Sample &previous) {
  if (powerOns_ == 0) powerOns_ = 1;
  pass_ = 1;
  previous_ = previous;
  havePrevious_ = true;
  Forget();
}

void Monitor::Forget() {
  pulseHigh_ = false;
  firstPulseOwed_ = false;
  formatted_.clear();
  arriving_.clear();
}

// Copies the sample that Check is judging, so it works only during a Check; the false result lets
// each rule return it directly.
bool Monitor::Fail(std::string what) {
  broken_ = Break{powerOns_, pass_, std::move(what), *current_};
  return false;
}

bool Monitor::Check(const Sample &now, std::span<const vb::Edge> edges,
                    std::span<const vb::TxByte> txBytes) {
  // After the first break, true means only that there is nothing new to report.
  if (broken_) return true;
  current_ = &now;
  // Comes first because the later checks build on it: StatusFrameOf turns the reason pointer into
  // text, which needs a known word.
  bool ok = CheckState(now);
  if (ok && havePrevious_) {
    // CheckEdges has to run before CheckStep. If a pass sends the last pulse of one motion and
    // starts the next, that pulse must not be measured as the new motion's first.
    ok = CheckEdges(previous_, now, edges) && CheckStep(previous_, now) &&
         CheckStop(previous_, now) && CheckLease(previous_, now) && CheckButton(previous_, now) &&
         CheckFraming(previous_, now);
  } else if (ok) {
    ok = CheckBoot(now);
  }
  // Runs after CheckFraming, so a frame formatted in this pass is already queued when its bytes
  // are looked at.
  ok = ok && CheckTx(txBytes);
  previous_ = now;
  havePrevious_ = true;
  ++pass_;
  ++passesChecked_;
  return ok;
}

// The state on its own: the mode table, the motion fields, the bounds, the words.
bool Monitor::CheckState(const Sample &s) {
  const ControllerView &v = s.view;
  if (v.motorMode > MODE_LOAD) return Fail("mode is none of the four modes");
  const bool energised = v.motorMode != MODE_RELEASED;
  // ENABLE is active low: a released motor needs 1, the other modes 0.
  if (s.enable != (energised ? 0U : 1U)) {
    return Fail(energised ? "ENABLE high while the mode is energised (HOLD/JOG/LOAD)"
                          : "ENABLE low while the mode is RELEASED");
  }
  if (s.led != (energised ? 1U : 0U)) {
    return Fail(energised ? "LED low while the mode is energised" : "LED high while RELEASED");
  }
  if (s.step != (v.stepPulseHigh ? 1U : 0U)) return Fail("STEP does not agree with stepPulseHigh");
  if (!Moving(v) && (v.motionId != 0U || v.targetRateHz != 0U || v.currentRateHz != 0U)) {
    return Fail("motion id or a rate nonzero while no motion runs");
  }
  if (Moving(v)) {
    const std::uint32_t cap = v.motorMode == MODE_LOAD ? 50U : 2000U;
    if (v.motionId == 0U) return Fail("a motion runs with motion id 0");
    if (v.currentRateHz < 1U || v.currentRateHz > v.targetRateHz) {
      return Fail("current rate outside 1..target while moving");
    }
    if (v.targetRateHz > cap) return Fail("target rate above the mode's cap");
    if (v.motionId > v.lastCommandId) return Fail("motion id above \"last\"");
  }
  if (v.travelLimit < 1 || v.travelLimit > 20000) return Fail("travel limit outside 1..20000");
  // The limit is the same both ways from zero, not from the display origin: 2000 allows -2000 to
  // 2000.
  if (v.commandedPosition > v.travelLimit || v.commandedPosition < -v.travelLimit) {
    return Fail("position outside the travel limit");
  }
  if (v.lastCommandId > kIdMax) return Fail("\"last\" above 2147483647");
  if (!OneOf(v.stopReason, kReasons)) return Fail("reason is not one of the sixteen words");
  if (v.rxLength > kLineMax || (v.rxDiscard && v.rxLength != 0U)) {
    return Fail("line receiver holds more than a line, or holds bytes while skipping");
  }
  if (v.txOffset > v.txLength || v.txLength > kFrameMax)
    return Fail("transmit counts out of range");
  return true;
}

// The state the first pass starts from.
bool Monitor::CheckBoot(const Sample &s) {
  const ControllerView &v = s.view;
  if (v.motorMode != MODE_RELEASED || v.stopReason != REASON_BOOT || !v.statusPending ||
      v.lastCommandId != 0U || v.commandedPosition != 0 || s.dir != 1U) {
    return Fail("boot state is not RELEASED with reason \"BOOT\", DIR high and a frame owed");
  }
  if (v.stableButtonState != v.lastButtonReading) return Fail("boot did not settle the button");
  return true;
}

// What one pass may change: ids only grow, a start takes a fresh id, the position moves by
// pulses only.
bool Monitor::CheckStep(const Sample &before, const Sample &after) {
  const ControllerView &b = before.view;
  const ControllerView &a = after.view;
  if (a.lastCommandId < b.lastCommandId) return Fail("\"last\" decreased");
  const bool started = Moving(a) && !SameMotion(b, a);
  if (started) {
    // With "last" at 7 before the pass, a start with id 7 is stale and 8 is fresh.
    if (a.motionId <= b.lastCommandId) return Fail("a motion started with a stale id");
    // The start fell somewhere in this pass. Counting from the pass's beginning makes the measured
    // wait no shorter than the real one, so a correct first pulse is never reported.
    motionStartBound_ = before.cycle;
    firstPulseOwed_ = true;
  }
  return true;
}

// A motion that ended in this pass: its word, its frame, and that the reason was true.
bool Monitor::CheckStop(const Sample &before, const Sample &after) {
  const ControllerView &b = before.view;
  const ControllerView &a = after.view;
  if (!Moving(b) || SameMotion(b, a)) return true;
  // The status frame may have been formatted in the same pass, which clears the pending flag. With
  // a hello owed before the pass, the hello goes first, so a frame formatted then does not count
  // as the status.
  const bool formatted = Idle(b) && !Idle(a) && !b.helloPending;
  if (!a.statusPending && !formatted) return Fail("a motion ended without a status frame owed");
  if (after.rxData != before.rxData) return true; // a command may have set a later word
  const char *reason = a.stopReason;
  if (!OneOf(reason, kLoopStops)) return Fail("a motion ended without its reason word");
  // Unsigned subtraction stays right when the tick wraps: a keep at 4294967290 and a tick of 744
  // are 750 ms apart.
  if (reason == REASON_LEASE_EXPIRED && after.tickMs - b.lastKeepMs < kLeaseMs) {
    return Fail("\"LEASE_EXPIRED\" before 750 ms without renewal");
  }
  if (reason == REASON_TIME_LIMIT && after.tickMs - b.operationStartedMs < b.operationDurationMs) {
    return Fail("\"TIME_LIMIT\" before the time budget ran out");
  }
  if (reason == REASON_PULSE_LIMIT && a.operationRemaining != 0U) {
    return Fail("\"PULSE_LIMIT\" with pulses remaining");
  }
  // The direction comes from before the pass, as that motion is over by now. With limit 2000 and
  // direction 1, position 2000 gives 2001 and the stop is true; 1999 gives 2000, which still had
  // room.
  const std::int32_t next = a.commandedPosition + b.motionDirection;
  if (reason == REASON_TRAVEL_LIMIT && next >= -a.travelLimit && next <= a.travelLimit) {
    return Fail("\"TRAVEL_LIMIT\" with room for the next step");
  }
  if (reason == REASON_BUTTON_STOP && a.stableButtonState != 0U) {
    return Fail("\"BUTTON_STOP\" without a debounced press");
  }
  return true;
}

// A lease seen lapsed at one boundary must have ended the motion by the next; a renewal
// comes from a received "KEEP" before the lease lapsed.
bool Monitor::CheckLease(const Sample &before, const Sample &after) {
  const ControllerView &b = before.view;
  const ControllerView &a = after.view;
  if (!SameMotion(b, a)) return true;
  // Judged on the earlier sample, so the pass in which the 750 ms run out still has time to stop
  // the motion.
  if (before.tickMs - b.lastKeepMs >= kLeaseMs) {
    return Fail("the lease lapsed a pass ago and the motion still runs");
  }
  if (a.lastKeepMs != b.lastKeepMs) {
    if (after.rxData == before.rxData) return Fail("the lease was renewed with no byte received");
    // Keeps at 1000 and 1749 are a renewal in time; at 1000 and 1750 the lease had already lapsed.
    if (a.lastKeepMs - b.lastKeepMs >= kLeaseMs) return Fail("a lapsed lease was renewed");
  }
  return true;
}

// The button: the pass reads the pin once; the debounced level follows a level held for
// 40 ms; a press stops, in HOLD, with "BUTTON_STOP" and the next id used up; a release does
// nothing else; nothing but a command or a press raises "last".
bool Monitor::CheckButton(const Sample &before, const Sample &after) {
  const ControllerView &b = before.view;
  const ControllerView &a = after.view;
  // The boundary is the button read itself, so the level sampled at the previous one is what this
  // pass has to have stored.
  if (a.lastButtonReading != before.button) return Fail("the pass did not read the button's level");
  const bool bytes = after.rxData != before.rxData;
  if (a.stableButtonState == b.stableButtonState) {
    if (!bytes && a.lastCommandId != b.lastCommandId)
      return Fail("\"last\" rose with no command or press");
    return true;
  }
  if (a.lastButtonReading != a.stableButtonState ||
      after.tickMs - a.buttonChangedMs < kDebounceMs) {
    return Fail("the debounced button level changed before 40 ms of a steady level");
  }
  if (bytes) return true; // a command may have changed the rest after the button's part
  // The id stops at its maximum instead of wrapping: 7 becomes 8, but 2147483647 stays, since a
  // wrapped "last" would decrease.
  const std::uint32_t raised = b.lastCommandId < kIdMax ? b.lastCommandId + 1U : kIdMax;
  if (a.stableButtonState == 0U) {
    if (a.motorMode != MODE_HOLD || a.stopReason != REASON_BUTTON_STOP ||
        a.lastCommandId != raised) {
      return Fail("a press that did not hold with \"BUTTON_STOP\" and the next id used up");
    }
  } else if (a.stopReason != b.stopReason || a.lastCommandId != b.lastCommandId ||
             a.motorMode != b.motorMode) {
    return Fail("a release that changed more than the debounced level");
  }
  return true;
}

// Frames: one at a time, one byte a pass, formatted whenever one is due and no pulse is high,
// hello before status, and each the state of the pass that formatted it.
bool Monitor::CheckFraming(const Sample &before, const Sample &after) {
  const ControllerView &b = before.view;
  const ControllerView &a = after.view;
  // The equal length and the step of at most one also rule out a new frame started in the pass
  // that sends the last byte.
  if (!Idle(b)) {
    if (a.txLength != b.txLength || (a.txOffset != b.txOffset && a.txOffset != b.txOffset + 1U)) {
      return Fail("the frame in flight changed, or more than one byte went out in a pass");
    }
    return true;
  }
  const bool formatted = !Idle(a);
  const bool due =
      b.helloPending || b.statusPending || before.tickMs - b.lastStatusMs >= kStatusPeriodMs;
  if (!formatted) {
    // A high step pulse is the one excuse for a due frame to wait; once STEP is low at the end of
    // a pass, the frame must be there.
    if (due && !a.stepPulseHigh)
      return Fail("a frame was due, nothing was sending, none formatted");
    return true;
  }
  if (a.stepPulseHigh) return Fail("a frame was formatted while a step pulse was high");
  // A hello is 55 bytes, a status frame at least 134. A "HELLO" read in this pass may have
  // asked for the hello formatted in it.
  if (b.helloPending && a.txLength != kHelloLength) {
    return Fail("a status frame formatted while a hello was owed");
  }
  // The length alone tells the two kinds apart. A hello leaves the status period untouched and
  // makes a status frame owed after it.
  if (a.txLength == kHelloLength) {
    if (a.helloPending || !a.statusPending || a.lastStatusMs != b.lastStatusMs) {
      return Fail(
          "a hello formatted but still owed, without its status frame, or moving the period");
    }
    formatted_.push_back(scenario::ExpectedHello());
    return true;
  }
  // One unsigned comparison checks both ends of the pass: from tick 100 to 101, a stamp of 99
  // gives 4294967295, more than 1, and is refused like a stamp of 102.
  if (a.statusPending || a.lastStatusMs - before.tickMs > after.tickMs - before.tickMs) {
    return Fail("status frame formatted but still owed, or stamped outside the pass");
  }
  formatted_.push_back(StatusFrameOf(a));
  if (a.txLength != formatted_.back().size()) return Fail("status frame of the wrong length");
  return true;
}

// The step pulses of one pass.
bool Monitor::CheckEdges(const Sample &before, const Sample &after,
                         std::span<const vb::Edge> edges) {
  int rises = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const vb::Edge &e = edges[i];
    if (e.pin != vb::Pin::Step) continue;
    if (e.level == 1U) {
      if (!Moving(before.view)) return Fail("a step pulse rose with no motion running");
      if (firstPulseOwed_ && e.cycle - motionStartBound_ < kFirstPulseUnits) {
        return Fail("the first pulse rose less than 10 ms after the start");
      }
      firstPulseOwed_ = false;
      pulseHigh_ = true;
      pulseRoseAt_ = e.cycle;
      ++rises;
      ++pulsesChecked_;
      continue;
    }
    // A release cuts a pulse short at once: STEP low, then ENABLE high at the next access.
    const bool released =
        i + 1 < edges.size() && edges[i + 1].pin == vb::Pin::Enable && edges[i + 1].level == 1U;
    // pulseHigh_ is false for a pulse already high at StartFrom, whose rise was not seen, so its
    // width is not judged.
    if (pulseHigh_ && !released && e.cycle - pulseRoseAt_ < kPulseWidthUnits) {
      return Fail("a step pulse shorter than 10 us");
    }
    pulseHigh_ = false;
  }
  if (rises > 1) return Fail("two step pulses rose in one pass");
  const std::int32_t moved = after.view.commandedPosition - before.view.commandedPosition;
  // The position counts at the rise, not at the fall: from 5 in direction -1, one rise must give
  // 4, and a pass with the falling edge alone must leave it.
  if (moved != (rises == 1 ? before.view.motionDirection : 0)) {
    return Fail("the position moved other than one step per pulse in the motion's direction");
  }
  return true;
}

// The bytes sent in this pass: complete frames are checked as they end.
bool Monitor::CheckTx(std::span<const vb::TxByte> txBytes) {
  for (const vb::TxByte &b : txBytes) {
    arriving_.push_back(static_cast<char>(b.value));
    if (b.value == '\n') {
      const bool ok = CheckFrame(arriving_);
      arriving_.clear();
      if (!ok) return false;
    } else if (arriving_.size() >= kFrameMax) {
      // Reached at the 239th byte without a line feed; a frame of 239 bytes that ends in one
      // passes.
      return Fail("a frame longer than 239 bytes");
    }
  }
  return true;
}

bool Monitor::CheckFrame(const std::string &frame) {
  ++framesChecked_;
  // With exceptions off, bad text comes back as discarded. ordered_json keeps the keys in the
  // order sent, which the loop below compares; the plain json type would sort them.
  const auto json = nlohmann::ordered_json::parse(frame, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail("a frame is not valid JSON: " + frame);
  if (frame != scenario::ExpectedHello()) {
    std::size_t i = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++i) {
      if (i >= kStatusKeys.size() || it.key() != kStatusKeys[i]) {
        return Fail("a frame without the twelve status keys in order: " + frame);
      }
    }
    // The loop catches wrong and surplus keys; the count catches a frame that ends early.
    if (i != kStatusKeys.size() || json["type"] != "status") {
      return Fail("a frame that is neither hello nor status: " + frame);
    }
  }
  if (formatted_.empty()) return Fail("a frame went out that no pass formatted: " + frame);
  const std::string expected = formatted_.front();
  formatted_.pop_front();
  if (frame != expected) {
    return Fail("a frame differs from the state it was formatted from:\n    sent     " + frame +
                "    expected " + expected);
  }
  return true;
}

void PrintAndAbort(const Break &broken) {
  std::fputs(broken.Report().c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// Counts from the present size of both logs, so nothing earlier is judged. If the boot reading is
// already past, the hook does not call PowerOn and the monitor needs StartFrom before the next
// pass.
void Install(Monitor &monitor, BreakAction onBreak) {
  installed = Installed{&monitor, onBreak, vb::Edges().size(), vb::TxLog().size(), false};
  vb::SetPassHook(OnPass, nullptr);
}

void Uninstall() {
  // The hook goes first: OnPass uses the monitor pointer that the next line clears.
  vb::SetPassHook(nullptr, nullptr);
  installed = Installed{};
}

} // namespace monitor
