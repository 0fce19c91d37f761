// Host-link test helpers: every frame paired with the controller state it was formatted from.
//
// All virtual time in these tests runs through hostlink::RunUntil, which looks at the
// controller at every seam access. A frame is formatted in the pass that sets txOffset to 0
// with a new txLength; the first seam access after that (the TXE test or the TDR write of the
// same pass) is where the recorder takes its copy of the controller state, the tick, the cycle
// and the STEP level. The k-th frame on the wire belongs to the k-th such instant, so each
// frame can be checked against the state it claims to show. The recorder also counts TDR
// writes per pass (a pass reads BUTTON_PIN exactly once).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main.h"          // MotorMode, the reason words
#include "scenario.h"      // ExpectedStatus, ExpectedHello, ParseStatus, SendLine
#include "virtual_board.h" // vb::Boot, vb::RunUntil, vb::TxLog

namespace hostlink {

// The two frames of the protocol, written out by hand from the frame format.
inline constexpr std::string_view kHelloFrame =
    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
inline constexpr std::string_view kBootFrame =
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"RELEASED\",\"position\":0,\"origin\":0,"
    "\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,\"motion\":0,\"last\":0,"
    "\"reason\":\"BOOT\"}\n";

// 10 bits at 115200 baud with the divisor 694 at 80 MHz.
inline constexpr std::uint64_t kCharCycles = 6940;

// The controller at the instant a frame was formatted.
struct Formatting {
  ControllerView state;
  std::uint32_t tickMs;
  std::uint64_t cycle;
  std::uint8_t stepLevel;
};

// One complete frame as the host received it.
struct Frame {
  std::string text;       // line feed included
  Formatting at;          // when and from what it was formatted
  std::uint64_t endCycle; // stop bit of its line feed ended
  std::size_t index;      // 0 for the boot frame
  bool IsHello() const { return text.find("\"type\":\"hello\"") != std::string::npos; }
};

// Watches the controller at every seam access.
struct Recorder {
  std::vector<Formatting> formattings;
  std::vector<std::size_t> frameEnds; // TxLog index of each frame's line feed
  std::size_t txScanned = 0;
  bool armed = true;
  std::uint64_t passReads = 0;
  std::uint64_t tdrAtPassStart = 0;
  std::uint64_t maxTdrWritesPerPass = 0;

  void Observe() {
    const ControllerView view = vb::View();
    if (view.txOffset == 0 && view.txLength > 0) {
      if (armed) {
        formattings.push_back({view, vb::TickMs(), vb::Cycles(), vb::PinLevel(vb::Pin::Step)});
      }
      armed = false;
    } else {
      armed = true;
    }
    const std::vector<vb::TxByte> &log = vb::TxLog();
    for (; txScanned < log.size(); ++txScanned) {
      if (log[txScanned].value == '\n') frameEnds.push_back(txScanned);
    }
    const std::uint64_t reads = vb::ButtonReads();
    const std::uint64_t writes = vb::TdrWrites();
    if (reads != passReads) {
      passReads = reads;
      tdrAtPassStart = writes;
    }
    maxTdrWritesPerPass = std::max(maxTdrWritesPerPass, writes - tdrAtPassStart);
  }
};

inline Recorder recorder;

// Runs virtual time, watching every access, until done() holds or maxMs pass.
inline bool RunUntil(const std::function<bool()> &done, std::uint32_t maxMs) {
  return vb::RunUntil(
      [&] {
        recorder.Observe();
        return done();
      },
      maxMs);
}

inline void RunMs(std::uint32_t ms) {
  RunUntil([] { return false; }, ms);
}

inline void RunCycles(std::uint64_t cycles) {
  const std::uint64_t end = vb::Cycles() + cycles;
  RunUntil([end] { return vb::Cycles() >= end; },
           static_cast<std::uint32_t>(cycles / vb::kCyclesPerMs + 2));
}

// Runs until uwTick reads tickMs (wrapping), stopping at the first access of that tick.
inline void RunUntilTick(std::uint32_t tickMs) {
  const std::uint32_t ahead = tickMs - vb::TickMs();
  ASSERT_TRUE(RunUntil([tickMs] { return vb::TickMs() == tickMs; }, ahead + 2))
      << "tick " << tickMs << " never came";
}

// Runs until `passes` more passes of the super-loop have started.
inline void RunPasses(std::uint64_t passes) {
  const std::uint64_t target = vb::ButtonReads() + passes;
  ASSERT_TRUE(RunUntil([target] { return vb::ButtonReads() >= target; }, 50));
}

// Runs until every queued byte has arrived and the controller has read and handled it.
inline void Settle() {
  ASSERT_TRUE(RunUntil([] { return vb::PendingRx() == 0; }, 2000));
  RunPasses(3);
}

// Queues raw bytes on the receive line and lets the controller handle them.
inline void Feed(std::string_view bytes) {
  vb::Send(bytes);
  Settle();
}

// A hello frame is being sent from this formatting (its length is fixed at 55 bytes).
inline bool IsHelloState(const Formatting &f) {
  return f.state.txLength == 55;
}

inline std::size_t FormattedCount() {
  return recorder.formattings.size();
}
inline const Formatting &LastFormatting() {
  return recorder.formattings.back();
}

// Runs until one more frame has been formatted; true if it came within maxMs.
inline bool AwaitFormatting(std::uint32_t maxMs = 200) {
  const std::size_t before = FormattedCount();
  return RunUntil([before] { return FormattedCount() > before; }, maxMs);
}

inline std::string FrameText(std::size_t index) {
  const std::vector<vb::TxByte> &log = vb::TxLog();
  const std::size_t begin = index == 0 ? 0 : recorder.frameEnds[index - 1] + 1;
  std::string text;
  for (std::size_t i = begin; i <= recorder.frameEnds[index]; ++i) {
    text.push_back(static_cast<char>(log[i].value));
  }
  return text;
}

// Frame number index (0 = the boot frame), once complete; nullopt if not complete in maxMs.
inline std::optional<Frame> AwaitFrame(std::size_t index, std::uint32_t maxMs = 200) {
  if (!RunUntil([index] { return recorder.frameEnds.size() > index; }, maxMs)) {
    return std::nullopt;
  }
  if (recorder.formattings.size() <= index) {
    ADD_FAILURE() << "frame " << index << " went out without being formatted";
    return std::nullopt;
  }
  return Frame{FrameText(index), recorder.formattings[index],
               vb::TxLog()[recorder.frameEnds[index]].cycle, index};
}

// Every complete frame so far.
inline std::vector<Frame> Frames() {
  std::vector<Frame> frames;
  const std::size_t n = std::min(recorder.frameEnds.size(), recorder.formattings.size());
  for (std::size_t i = 0; i < n; ++i) {
    frames.push_back(
        Frame{FrameText(i), recorder.formattings[i], vb::TxLog()[recorder.frameEnds[i]].cycle, i});
  }
  return frames;
}

inline std::string ModeName(std::uint8_t mode) {
  switch (mode) {
    case 2:
      return "JOG";
    case 3:
      return "LOAD";
    case 1:
      return "HOLD";
    default:
      return "RELEASED";
  }
}

// The values a status frame formatted from this state must carry.
inline scenario::StatusFields FieldsOf(const ControllerView &s) {
  return {ModeName(s.motorMode),
          s.commandedPosition,
          s.displayOrigin,
          s.travelLimit,
          s.targetRateHz,
          s.currentRateHz,
          s.operationRemaining,
          s.motionId,
          s.lastCommandId,
          s.stopReason == nullptr ? std::string("(null)") : std::string(s.stopReason)};
}

// A frame is byte-exact, parses as JSON with the keys in order, and shows the state of the
// instant it was formatted; no frame is formatted while STEP is high.
inline void ExpectFaithful(const Frame &frame) {
  SCOPED_TRACE("frame: " + frame.text);
  EXPECT_EQ(frame.at.stepLevel, 0) << "formatted while STEP was high";
  EXPECT_FALSE(frame.at.state.stepPulseHigh) << "formatted while a pulse was high";
  const nlohmann::ordered_json json =
      nlohmann::ordered_json::parse(frame.text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(json.is_discarded()) << "not JSON";
  if (frame.IsHello()) {
    EXPECT_EQ(frame.text, kHelloFrame);
    EXPECT_EQ(json["protocol"], 3);
    EXPECT_EQ(json["firmware"], "fen-quill-3");
    return;
  }
  const scenario::StatusFields want = FieldsOf(frame.at.state);
  EXPECT_EQ(frame.text, scenario::ExpectedStatus(want));
  std::vector<std::string> keys;
  for (const auto &item : json.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "protocol", "mode", "position", "origin", "limit",
                                      "rate", "current", "remaining", "motion", "last", "reason"}));
  EXPECT_EQ(json["type"], "status");
  EXPECT_EQ(json["protocol"], 3);
  EXPECT_EQ(json["mode"], want.mode);
  EXPECT_EQ(json["position"], want.position);
  EXPECT_EQ(json["origin"], want.origin);
  EXPECT_EQ(json["limit"], want.limit);
  EXPECT_EQ(json["rate"], want.rate);
  EXPECT_EQ(json["current"], want.current);
  EXPECT_EQ(json["remaining"], want.remaining);
  EXPECT_EQ(json["motion"], want.motion);
  EXPECT_EQ(json["last"], want.last);
  EXPECT_EQ(json["reason"], want.reason);
  EXPECT_EQ(frame.at.state.lastStatusMs, frame.at.tickMs) << "period not taken from this tick";
}

// What a status frame shows after a line: the fields a command decides.
struct Outcome {
  std::string mode;
  std::string reason;
  std::uint32_t last = 0;
  std::uint32_t motion = 0; // id of the motion still running, 0 if none
  std::int32_t limit = 2000;
  std::int32_t origin = 0;
};

inline void ExpectOutcome(const std::optional<Frame> &frame, const Outcome &want) {
  ASSERT_TRUE(frame.has_value()) << "no status frame";
  const std::optional<scenario::StatusFields> got = scenario::ParseStatus(frame->text);
  ASSERT_TRUE(got.has_value()) << "not a status frame: " << frame->text;
  EXPECT_EQ(got->mode, want.mode);
  EXPECT_EQ(got->reason, want.reason);
  EXPECT_EQ(got->last, want.last);
  EXPECT_EQ(got->motion, want.motion);
  EXPECT_EQ(got->limit, want.limit);
  EXPECT_EQ(got->origin, want.origin);
}

// Each test boots its own controller (one per process) and, at the end, holds every frame it
// received to the frame rules and every pass to one transmitted byte.
class LinkTest : public ::testing::Test {
 protected:
  void Boot(const vb::Options &options = {}) {
    vb::Boot(options);
    booted_ = true;
    const std::optional<Frame> boot = AwaitFrame(0, 100);
    ASSERT_TRUE(boot.has_value()) << "no boot frame";
  }

  void TearDown() override {
    if (!booted_) return;
    for (const Frame &frame : Frames())
      ExpectFaithful(frame);
    EXPECT_LE(recorder.maxTdrWritesPerPass, 1U) << "more than one byte handed over in a pass";
  }

  // Returns at once if a status frame was formatted less than 2 ms ago, else waits for the next
  // formatting: either way the transmitter stays busy for at least 11 ms more.
  static void EnsureJustFormatted() {
    if (FormattedCount() > 0 && vb::Cycles() - LastFormatting().cycle < 2 * vb::kCyclesPerMs &&
        !IsHelloState(LastFormatting())) {
      return;
    }
    EXPECT_TRUE(AwaitFormatting());
  }

  // Waits for a frame to have just been formatted, so that the transmitter is busy for the
  // next few milliseconds and no frame can be formatted before a short line has executed;
  // then sends the line and returns the first frame formatted after it.
  std::optional<Frame> Exchange(std::string_view line, std::uint32_t maxMs = 200) {
    EnsureJustFormatted();
    const std::size_t next = FormattedCount();
    scenario::SendLine(line);
    Settle();
    return AwaitFrame(next, maxMs);
  }

  // The first status frame formatted after the line, skipping a hello frame before it.
  std::optional<Frame> StatusAfter(std::string_view line) {
    EnsureJustFormatted();
    std::size_t next = FormattedCount();
    scenario::SendLine(line);
    Settle();
    for (;; ++next) {
      std::optional<Frame> frame = AwaitFrame(next);
      if (!frame || !frame->IsHello()) return frame;
    }
  }

  struct Trace {
    ControllerView before; // just before the bytes were sent
    ControllerView after;  // once the controller had handled them
  };

  // For input that must leave no trace on the link: right after a frame has been formatted,
  // send() queues the input; once it is handled no frame is owed, and the next frame comes
  // from the 100 ms period.
  Trace Quiet(const std::function<void()> &send) {
    EnsureJustFormatted();
    const Formatting formatted = LastFormatting();
    Trace trace{vb::View(), {}};
    send();
    Settle();
    trace.after = vb::View();
    EXPECT_FALSE(trace.after.statusPending) << "status frame requested";
    EXPECT_FALSE(trace.after.helloPending) << "hello frame requested";
    EXPECT_TRUE(AwaitFormatting());
    EXPECT_EQ(LastFormatting().state.lastStatusMs - formatted.state.lastStatusMs, 100U)
        << "the next frame did not come from the period";
    return trace;
  }
  Trace Quiet(std::string_view bytes) {
    return Quiet([bytes] { vb::Send(bytes); });
  }

 private:
  bool booted_ = false;
};

} // namespace hostlink
