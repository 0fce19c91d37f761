// The client against a scripted peer: the wait bounds to the millisecond, protocol errors
// with the line, a peer that goes away, and which frame answers a start line.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "errors.h"
#include "scenario.h"

namespace {

using testsupport::PrintTo;

using clienttest::LinesStarting;
using clienttest::ScriptedPeer;
using clienttest::Written;
using fqclient::MotionKind;
using fqclient::MotionOutcome;
using fqclient::MotionRequest;
using fqclient::TimeoutError;
using scenario::StatusFields;
using testsupport::CaseName;

const MotionRequest kRun{MotionKind::Run, 1, 800, 400, 5000};
const StatusFields kIdle{.mode = "HOLD", .reason = "STOPPED"};

StatusFields Running(std::uint32_t id, std::uint32_t remaining) {
  return {.mode = "JOG",
          .rate = 800,
          .current = 25,
          .remaining = remaining,
          .motion = id,
          .last = id,
          .reason = "STARTED"};
}

class ClientWithPeer : public testing::Test {
 protected:
  // Frames every 100 ms from 0 on until untilMs, so the client always knows "last".
  void Idle(std::int64_t untilMs, const StatusFields &fields = kIdle) {
    peer.StatusEvery(0, 100, untilMs, fields);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Written &w : peer.written) {
      lines.push_back(w.line);
    }
    return lines;
  }

  ScriptedPeer peer;
  fqclient::Client client{peer, peer};
};

struct BoundCase {
  const char *name;
  bool hello;            // HELLO and its hello frame, else a status frame
  std::int64_t answerMs; // when the awaited frame arrives after the wait began; -1 never
  bool answered;
};

class WaitBound : public ClientWithPeer, public testing::WithParamInterface<BoundCase> {};

// The hello frame is awaited 1000 ms from HELLO (status frames meanwhile notwithstanding), a
// status frame 500 ms; a frame arriving at the bound is too late.
TEST_P(WaitBound, EndsExactlyAtItsBound) {
  const BoundCase &c = GetParam();
  constexpr std::int64_t kStart = 40;
  peer.nowMs = kStart;
  if (c.hello) Idle(3000);
  const std::string awaited = c.hello ? scenario::ExpectedHello() : scenario::ExpectedStatus(kIdle);
  if (c.answerMs >= 0) peer.At(kStart + c.answerMs, awaited);
  const auto wait = [&] {
    c.hello ? static_cast<void>(client.SayHello()) : static_cast<void>(client.WaitStatus());
  };
  if (c.answered) {
    EXPECT_NO_THROW(wait());
    EXPECT_EQ(peer.nowMs, kStart + c.answerMs);
    return;
  }
  try {
    wait();
    FAIL() << "no timeout";
  } catch (const TimeoutError &e) {
    EXPECT_EQ(e.kind(), c.hello ? TimeoutError::Kind::Hello : TimeoutError::Kind::Status);
    EXPECT_EQ(peer.nowMs, kStart + (c.hello ? 1000 : 500));
  }
}

INSTANTIATE_TEST_SUITE_P(Times, WaitBound,
                         testing::Values(BoundCase{"HelloAt999", true, 999, true},
                                         BoundCase{"HelloAt1000", true, 1000, false},
                                         BoundCase{"HelloNever", true, -1, false},
                                         BoundCase{"StatusAt499", false, 499, true},
                                         BoundCase{"StatusAt500", false, 500, false},
                                         BoundCase{"StatusNever", false, -1, false}),
                         CaseName<BoundCase>);

// A peer that falls silent mid-motion: the error comes 500 ms after its last frame, and a
// STOP goes out first in case only the way back is broken.
TEST_F(ClientWithPeer, SilenceMidMotionStopsAndFailsAfter500Ms) {
  Idle(0);
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) == 0)
      p.StatusEvery(p.nowMs + 20, 100, p.nowMs + 320, Running(1, 400));
  };
  try {
    client.Move(kRun);
    FAIL() << "no timeout";
  } catch (const TimeoutError &e) {
    EXPECT_EQ(e.kind(), TimeoutError::Kind::Status);
  }
  EXPECT_EQ(peer.nowMs, 320 + 500);
  EXPECT_EQ(peer.written.back().line, "STOP 2");
}

// The first line after opening may be the tail of a frame; later ones must all be frames.
TEST_F(ClientWithPeer, CutFirstLineSkippedButLaterGarbageIsAnError) {
  peer.At(0, R"("reason":"BOOT"})"
             "\n");
  peer.StatusAt(50, kIdle);
  peer.At(150, "garbage\n");
  EXPECT_EQ(client.WaitStatus().reason, "STOPPED");
  try {
    client.WaitStatus();
    FAIL() << "garbage accepted";
  } catch (const fqclient::ProtocolError &e) {
    EXPECT_EQ(e.line(), "garbage");
  }
}

// A line longer than any frame is one error; its rest is dropped and the frames after it
// are read as usual.
TEST_F(ClientWithPeer, OverlongLineIsOneErrorAndReadingGoesOn) {
  peer.StatusAt(0, kIdle);
  peer.At(10, std::string(600, 'x'));
  peer.At(20, std::string(300, 'x') + "\n");
  peer.StatusAt(100, {.mode = "HOLD", .last = 3, .reason = "STOPPED"});
  EXPECT_EQ(client.WaitStatus().last, 0U);
  EXPECT_THROW(client.WaitStatus(), fqclient::ProtocolError);
  EXPECT_EQ(client.WaitStatus().last, 3U);
}

// A frame that breaks mid-motion is not skipped: the motion is abandoned with a STOP.
TEST_F(ClientWithPeer, ProtocolErrorMidMotionStops) {
  Idle(0);
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) != 0) return;
    p.StatusAt(p.nowMs + 20, Running(1, 400));
    p.At(p.nowMs + 120, R"({"type":"status","protocol":3,"mode":"JOG"})"
                        "\n");
  };
  EXPECT_THROW(client.Move(kRun), fqclient::ProtocolError);
  EXPECT_EQ(peer.written.back().line, "STOP 2");
}

TEST_F(ClientWithPeer, PortGoneMidMotionIsATransportError) {
  Idle(0);
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) != 0) return;
    p.StatusEvery(p.nowMs + 20, 100, p.nowMs + 2000, Running(1, 400));
    p.CloseAt(p.nowMs + 300);
  };
  EXPECT_THROW(client.Move(kRun), fqclient::TransportError);
  EXPECT_EQ(peer.nowMs, 300);
}

// Out-of-range values never reach the line.
TEST_F(ClientWithPeer, BadArgumentsSendNothing) {
  Idle(1000);
  EXPECT_THROW(client.Move({MotionKind::Run, 0, 800, 400, 5000}), fqclient::ArgumentError);
  EXPECT_THROW(client.Move({MotionKind::Load, 1, 51, 400, 5000}), fqclient::ArgumentError);
  EXPECT_THROW(client.Limit(0), fqclient::ArgumentError);
  EXPECT_TRUE(peer.written.empty());
}

// Which frames answer a start line, whatever came before them.
struct AnswerCase {
  const char *name;
  StatusFields before; // the newest frame when RUN goes out (last 0)
  // Frames after each RUN line, by the order of the RUN lines, 20 ms apart.
  std::vector<std::vector<StatusFields>> replies;
  MotionOutcome outcome;
  const char *reason;
  std::uint32_t id;
  std::size_t runLines;
};

StatusFields Held(std::uint32_t last, const char *reason, std::int32_t position = 0) {
  return {.mode = "HOLD", .position = position, .last = last, .reason = reason};
}

class StartAnswer : public ClientWithPeer, public testing::WithParamInterface<AnswerCase> {};

TEST_P(StartAnswer, IsTheFrameThatCanOnlyFollowTheLine) {
  const AnswerCase &c = GetParam();
  peer.StatusAt(0, c.before);
  std::size_t runs = 0;
  peer.reply = [&](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) != 0 || runs >= c.replies.size()) return;
    std::int64_t at = p.nowMs;
    for (const StatusFields &f : c.replies[runs]) {
      p.StatusAt(at += 20, f);
    }
    ++runs;
  };
  const fqclient::MotionResult result = client.Move(kRun);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(result.id, c.id);
  EXPECT_EQ(LinesStarting(peer.written, "RUN ").size(), c.runLines);
}

const StatusFields kBoot{};
const StatusFields kEnded = Held(1, "PULSE_LIMIT", 400);

INSTANTIATE_TEST_SUITE_P(
    Frames, StartAnswer,
    testing::Values(
        AnswerCase{"StartedAtOnce",
                   kBoot,
                   {{Running(1, 400), kEnded}},
                   MotionOutcome::Ended,
                   "PULSE_LIMIT",
                   1,
                   1},
        // A periodic frame formatted before the line arrived still shows the old state.
        AnswerCase{"OldFrameFirst",
                   Held(0, "STALE_ID"),
                   {{Held(0, "STALE_ID"), Running(1, 400), kEnded}},
                   MotionOutcome::Ended,
                   "PULSE_LIMIT",
                   1,
                   1},
        // Started and ended before any frame showed it running.
        AnswerCase{
            "EndedBeforeShown", kBoot, {{kEnded}}, MotionOutcome::Ended, "PULSE_LIMIT", 1, 1},
        AnswerCase{"Busy",
                   kBoot,
                   {{Held(1, "BUSY_OR_BUTTON")}},
                   MotionOutcome::Refused,
                   "BUSY_OR_BUTTON",
                   1,
                   1},
        AnswerCase{"AtTheBound",
                   kBoot,
                   {{Held(1, "TRAVEL_LIMIT", 2000)}},
                   MotionOutcome::Refused,
                   "TRAVEL_LIMIT",
                   1,
                   1},
        // The press shows before the stale refusal; after the retry an old frame still
        // shows the first refusal.
        AnswerCase{"PressThenStaleThenOldFrame",
                   kBoot,
                   {{Held(1, "BUTTON_STOP"), Held(1, "STALE_ID")},
                    {Held(1, "STALE_ID"), Running(2, 400), Held(2, "PULSE_LIMIT", 400)}},
                   MotionOutcome::Ended,
                   "PULSE_LIMIT",
                   2,
                   2},
        AnswerCase{"StaleTwice",
                   kBoot,
                   {{Held(1, "STALE_ID")}, {Held(2, "STALE_ID")}},
                   MotionOutcome::Refused,
                   "STALE_ID",
                   2,
                   2},
        // A press after the start: "last" one above the motion's id.
        AnswerCase{"ButtonAfterStart",
                   kBoot,
                   {{Held(2, "BUTTON_STOP", 3)}},
                   MotionOutcome::Ended,
                   "BUTTON_STOP",
                   1,
                   1},
        AnswerCase{"BadCommandNew",
                   kBoot,
                   {{Held(0, "BAD_COMMAND")}},
                   MotionOutcome::Refused,
                   "BAD_COMMAND",
                   1,
                   1},
        // The same word as before: recognised only once the answer window has passed.
        AnswerCase{"BadCommandAgain",
                   Held(0, "BAD_COMMAND"),
                   {{Held(0, "BAD_COMMAND"), Held(0, "BAD_COMMAND"), Held(0, "BAD_COMMAND")}},
                   MotionOutcome::Refused,
                   "BAD_COMMAND",
                   1,
                   1}),
    CaseName<AnswerCase>);

// A line lost on the way (a receive error drops it silently): frames keep coming, none
// answers, and after 500 ms the client says so; no STOP, since nothing runs.
TEST_F(ClientWithPeer, LostStartLineIsReportedAfter500Ms) {
  Idle(2000, kBoot);
  try {
    client.Move(kRun);
    FAIL() << "no timeout";
  } catch (const TimeoutError &e) {
    EXPECT_EQ(e.kind(), TimeoutError::Kind::Answer);
  }
  EXPECT_EQ(peer.nowMs, 500);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"RUN 1 1 800 400 5000", "KEEP 1"}));
}

// A start line sent before any status frame came, then a cancel: the STOP goes out at once
// with an id above the start's (STOP needs no "last"), and the wait for its frame ends at
// its bound. Before, finding an id for the STOP waited for a status frame, and that wait saw
// the cancel and looked for an id again, without end.
TEST(ClientCancel, BeforeAnyStatusFrameStopsAtOnceAndEndsAtTheBound) {
  for (const bool hellos : {false, true}) {
    ScriptedPeer peer;
    if (hellos) {
      for (std::int64_t ms = 0; ms <= 2000; ms += 100)
        peer.At(ms, scenario::ExpectedHello());
    }
    fqclient::Client client(peer, peer);
    std::atomic<bool> cancel{false};
    client.SetCancelFlag(&cancel);
    client.SendTyped("RUN 5 1 800 400 5000");
    peer.nowMs = 30;
    cancel = true;
    client.Poll();
    EXPECT_THROW(client.Stop(), TimeoutError) << "hellos " << hellos;
    EXPECT_EQ(peer.nowMs, 500) << "hellos " << hellos; // status frames owed since the RUN
    std::vector<std::string> lines;
    for (const Written &w : peer.written)
      lines.push_back(w.line);
    EXPECT_EQ(lines, (std::vector<std::string>{"RUN 5 1 800 400 5000", "STOP 6"}));
  }
}

// A start lost on the line after a refused one, a STOP meanwhile, one more frame with the old
// refusal and then silence: the start ends as refused once its answer window has closed, and
// the wait for the STOP's own frame ends at its bound, 500 ms after the STOP. Before, the wait went
// on without a bound (and past the cancel flag) once the start had ended.
void LostStartThenSilence(ScriptedPeer &peer) {
  peer.StatusAt(0, Held(0, "BAD_COMMAND"));
  peer.StatusAt(100, Held(0, "BAD_COMMAND"));
  peer.StatusAt(520, Held(0, "BAD_COMMAND"));
}

TEST_F(ClientWithPeer, StopAfterALostStartEndsAtTheStopsBound) {
  LostStartThenSilence(peer);
  client.WaitStatus();
  client.StartMotion(kRun);
  ASSERT_TRUE(client.ReadFrame(150).has_value());
  // What answers the STOP by then is the refusal seen again: with the same word before and
  // after, it may be the STOP's, damaged on the line.
  const fqclient::CommandResult result = client.Stop();
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, "BAD_COMMAND");
  EXPECT_EQ(peer.nowMs, 100 + 500);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"RUN 1 1 800 400 5000", "STOP 2"}));
}

// The destructor's wait for a STOP is bounded the same way.
TEST(ClientCancel, DestructorWaitIsBounded) {
  ScriptedPeer peer;
  LostStartThenSilence(peer);
  {
    fqclient::Client client(peer, peer);
    client.WaitStatus();
    client.StartMotion(kRun);
    ASSERT_TRUE(client.ReadFrame(150).has_value());
  }
  EXPECT_LE(peer.nowMs, 100 + 500);
  EXPECT_EQ(peer.written.back().line, "STOP 2");
}

// Frames that go on showing the motion running long after its time budget: the client
// stops renewing once the budget and the margin have passed, sends STOP and reports the
// controller. Before, it renewed the lease for as long as such frames came.
TEST_F(ClientWithPeer, MotionShownRunningPastItsBudgetIsStoppedAndReported) {
  Idle(0);
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) == 0)
      p.StatusEvery(p.nowMs + 20, 100, p.nowMs + 12000, Running(1, 1500));
  };
  const MotionRequest request{MotionKind::Run, 1, 800, 2000, 1000};
  try {
    client.Move(request);
    FAIL() << "frozen frames believed";
  } catch (const fqclient::ProtocolError &e) {
    EXPECT_NE(std::string(e.what()).find("time budget"), std::string::npos) << e.what();
  }
  EXPECT_EQ(peer.nowMs, 1000 + fqclient::kEndMarginMs);
  EXPECT_EQ(peer.written.back().line, "STOP 2");
  EXPECT_EQ(LinesStarting(peer.written, "KEEP ").size(),
            static_cast<std::size_t>((1000 + fqclient::kEndMarginMs - 1) / 250));
}

constexpr std::uint32_t kLastId = fqclient::kMaxId;

// STOP once every id is consumed: the largest id, and the frame with its word answers it (an
// older frame with "last" at the largest id does not). RELEASE has no id left and sends
// nothing.
TEST_F(ClientWithPeer, StopWithNoFreshIdLeftUsesTheLargest) {
  Idle(300, Held(kLastId, "STALE_ID"));
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("STOP ", 0) == 0) p.StatusAt(p.nowMs + 50, Held(kLastId, "STOPPED"));
  };
  EXPECT_THROW(client.Release(), fqclient::Error);
  EXPECT_TRUE(Lines().empty());
  const fqclient::CommandResult result = client.Stop();
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.reason, "STOPPED");
  EXPECT_EQ(result.id, kLastId);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"STOP 2147483647"}));
}

// A motion under the largest id, stopped by the cancel flag or by Stop(): STOP 2147483647 goes
// out, KEEPs end, and the motion ends as cancelled with the STOP's frame, not before it.
TEST(ClientCancel, MotionUnderTheLargestIdIsStillStopped) {
  for (const bool byFlag : {true, false}) {
    ScriptedPeer p;
    p.StatusAt(0, Held(kLastId - 1, "STOPPED"));
    std::atomic<bool> cancel{false};
    p.reply = [](ScriptedPeer &q, const std::string &line) {
      if (line.rfind("RUN ", 0) == 0) {
        q.StatusEvery(q.nowMs + 20, 100, q.nowMs + 420, Running(kLastId, 400));
      } else if (line.rfind("STOP ", 0) == 0) {
        q.StatusAt(q.nowMs + 10, Running(kLastId, 300));
        q.StatusAt(q.nowMs + 30, Held(kLastId, "STOPPED", 100));
      }
    };
    fqclient::Client c(p, p);
    c.SetCancelFlag(&cancel);
    c.events().progress = [&cancel](const fqclient::Progress &progress) {
      if (progress.elapsedMs >= 300) cancel = true;
    };
    fqclient::MotionResult result;
    if (byFlag) {
      result = c.Move(kRun);
    } else {
      c.WaitStatus();
      c.SendTyped("RUN 2147483647 1 800 400 5000");
      ASSERT_TRUE(c.ReadFrame(350).has_value());
      c.Stop();
      ASSERT_FALSE(c.MotionActive());
    }
    const std::vector<Written> stops = LinesStarting(p.written, "STOP ");
    ASSERT_EQ(stops.size(), 1U) << "by flag " << byFlag;
    EXPECT_EQ(stops[0].line, "STOP 2147483647");
    EXPECT_EQ(p.written.back().line, "STOP 2147483647");
    EXPECT_EQ(p.nowMs, stops[0].ms + 30);
    if (byFlag) {
      EXPECT_EQ(result.outcome, MotionOutcome::Cancelled);
      EXPECT_EQ(result.reason, "STOPPED");
    }
  }
}

} // namespace
