// The client against the real firmware on the virtual board, on virtual time: a motion kept
// alive to its end, the lease lapsing when renewals stop, the stale retry after a press,
// refusals never retried, cancel and destruction stopping the motor, fresh ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "errors.h"
#include "main.h" // MODE_HOLD
#include "scenario.h"
#include "virtual_board.h"

namespace {

using testsupport::PrintTo;

using clienttest::BoardLink;
using clienttest::LinesStarting;
using clienttest::Written;
using fqclient::MotionKind;
using fqclient::MotionOutcome;
using fqclient::MotionRequest;
using fqclient::MotionResult;
using testsupport::CaseName;

const MotionRequest kRun{MotionKind::Run, 1, 800, 400, 5000};

class ClientOnBoard : public testing::Test {
 protected:
  void SetUp() override {
    vb::Boot();
    client.events().frame = [this](std::string_view line, const fqclient::Frame &) {
      frames.push_back({link.clock.NowMs(), std::string(line) + "\n"});
    };
  }

  // Presses the stop button long enough to count, then lets go, in virtual time.
  static void PressAndLetGo() {
    vb::SetButton(0);
    vb::RunForMs(50);
    vb::SetButton(1);
    vb::RunForMs(50);
  }

  BoardLink link;
  fqclient::Client client{link, link.clock};
  std::vector<Written> frames; // every frame the client received, with its arrival time
};

// run 1 800 400 5000: far longer than the lease, so only the KEEPs let it reach its budget.
TEST_F(ClientOnBoard, RunReachesItsStepBudgetWithTheLeaseKept) {
  std::vector<fqclient::Progress> progress;
  client.events().progress = [&](const fqclient::Progress &p) { progress.push_back(p); };
  const MotionResult result = client.Move(kRun);

  EXPECT_EQ(result.outcome, MotionOutcome::Ended);
  EXPECT_EQ(result.reason, "PULSE_LIMIT");
  EXPECT_EQ(result.id, 1U);
  EXPECT_FALSE(result.retried);
  EXPECT_EQ(frames.back().line,
            scenario::ExpectedStatus(
                {.mode = "HOLD", .position = 400, .last = 1, .reason = "PULSE_LIMIT"}));
  const std::vector<Written> runs = LinesStarting(link.written, "RUN ");
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].line, "RUN 1 1 800 400 5000");
  EXPECT_GT(result.elapsedMs, 750) << "the motion must outlast one lease";

  // A KEEP every 250 ms from the RUN line on, none missing up to the end.
  const std::vector<Written> keeps = LinesStarting(link.written, "KEEP ");
  ASSERT_GE(keeps.size(), 3U);
  std::int64_t previous = runs[0].ms;
  for (const Written &keep : keeps) {
    EXPECT_EQ(keep.line, "KEEP 1");
    EXPECT_EQ(keep.ms - previous, 250) << "at " << keep.ms;
    previous = keep.ms;
  }
  EXPECT_LT(frames.back().ms - previous, 250);

  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].done, progress[i - 1].done);
    EXPECT_EQ(progress[i].budget, 400U);
    EXPECT_EQ(progress[i].position, static_cast<std::int32_t>(progress[i].done));
  }
  EXPECT_GT(progress.back().done, 300U);
  EXPECT_EQ(progress.back().currentHz, 800U);
}

// With the KEEPs lost after the second, the controller ends the motion 750 ms after the last
// one that arrived, and the client reports the controller's word.
TEST_F(ClientOnBoard, LeaseLapsesWhenRenewalsStopArriving) {
  int keeps = 0;
  link.beforeSend = [&keeps](const std::string &line) {
    return line.rfind("KEEP ", 0) != 0 || ++keeps <= 2;
  };
  const MotionResult result = client.Move({MotionKind::Run, 1, 100, 2000, 5000});
  EXPECT_EQ(result.outcome, MotionOutcome::Ended);
  EXPECT_EQ(result.reason, "LEASE_EXPIRED");
  const std::vector<Written> arrived = LinesStarting(link.delivered, "KEEP ");
  ASSERT_EQ(arrived.size(), 2U);
  // The lapse is measured from the KEEP's arrival (its 7 characters take under 1 ms); the
  // frame showing it can wait for one in flight and takes its own time: 2 frame times.
  const std::int64_t afterLastKeep = frames.back().ms - arrived[1].ms;
  EXPECT_GE(afterLastKeep, 750);
  EXPECT_LE(afterLastKeep, 750 + 45);
}

struct StaleCase {
  const char *name;
  std::set<int> pressBeforeRun; // the RUN lines (1st, 2nd) a press beats to the controller
  MotionOutcome outcome;
  const char *reason;
  std::vector<std::string> runLines;
};

class StaleRetry : public ClientOnBoard, public testing::WithParamInterface<StaleCase> {};

// A press raises "last" while the RUN line is on its way: the line is refused as stale and
// sent once more with an id above the new "last"; a second stale refusal is the answer.
TEST_P(StaleRetry, OnceWithANewIdAndTheCallerTold) {
  const StaleCase &c = GetParam();
  int runs = 0;
  link.beforeSend = [&](const std::string &line) {
    if (line.rfind("RUN ", 0) == 0 && c.pressBeforeRun.count(++runs) != 0) PressAndLetGo();
    return true;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> retries;
  client.events().staleRetry = [&](std::uint32_t stale, std::uint32_t fresh) {
    retries.emplace_back(stale, fresh);
  };
  const MotionResult result = client.Move({MotionKind::Run, 1, 800, 40, 5000});

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_TRUE(result.retried);
  ASSERT_EQ(retries.size(), 1U);
  EXPECT_EQ(retries[0], std::make_pair(1U, 2U));
  std::vector<std::string> sent;
  for (const Written &w : LinesStarting(link.written, "RUN ")) {
    sent.push_back(w.line);
  }
  EXPECT_EQ(sent, c.runLines);
}

INSTANTIATE_TEST_SUITE_P(Presses, StaleRetry,
                         testing::Values(StaleCase{"OnePress",
                                                   {1},
                                                   MotionOutcome::Ended,
                                                   "PULSE_LIMIT",
                                                   {"RUN 1 1 800 40 5000", "RUN 2 1 800 40 5000"}},
                                         StaleCase{"PressBeforeEachLine",
                                                   {1, 2},
                                                   MotionOutcome::Refused,
                                                   "STALE_ID",
                                                   {"RUN 1 1 800 40 5000", "RUN 2 1 800 40 5000"}}),
                         CaseName<StaleCase>);

// Refusals other than a stale id are answers, sent once: a held button, the travel limit.
TEST_F(ClientOnBoard, ButtonHeldRefusalIsNotRetried) {
  vb::RunForMs(20); // past start-up: a button held through reset is no press
  vb::SetButton(0);
  vb::RunForMs(200);
  const MotionResult result = client.Move(kRun);
  EXPECT_EQ(result.outcome, MotionOutcome::Refused);
  EXPECT_EQ(result.reason, "BUSY_OR_BUTTON");
  EXPECT_EQ(LinesStarting(link.written, "RUN ").size(), 1U);
  EXPECT_EQ(result.status.last, 2U) << "the press raised last to 1; the refusal consumed 2";
}

TEST_F(ClientOnBoard, TravelLimitEndsThenRefusesAtTheBound) {
  ASSERT_TRUE(client.Limit(10).accepted);
  const MotionResult toBound = client.Move({MotionKind::Run, 1, 800, 20, 5000});
  EXPECT_EQ(toBound.outcome, MotionOutcome::Ended);
  EXPECT_EQ(toBound.reason, "TRAVEL_LIMIT");
  EXPECT_EQ(toBound.status.position, 10);
  const MotionResult refused = client.Move({MotionKind::Run, 1, 800, 20, 5000});
  EXPECT_EQ(refused.outcome, MotionOutcome::Refused);
  EXPECT_EQ(refused.reason, "TRAVEL_LIMIT");
  EXPECT_EQ(refused.status.position, 10);
  EXPECT_EQ(LinesStarting(link.written, "RUN ").size(), 2U);
  const MotionResult away = client.Move({MotionKind::Run, -1, 800, 20, 5000});
  EXPECT_EQ(away.reason, "PULSE_LIMIT");
  EXPECT_EQ(away.status.position, -10);
}

// The cancel flag stops the motor: STOP with a fresh id, and the frame that shows it.
TEST_F(ClientOnBoard, CancelSendsStopAndWaitsForItsFrame) {
  std::atomic<bool> cancel{false};
  client.SetCancelFlag(&cancel);
  client.events().progress = [&cancel](const fqclient::Progress &p) {
    if (p.done >= 50) cancel = true;
  };
  const MotionResult result = client.Move(kRun);
  EXPECT_EQ(result.outcome, MotionOutcome::Cancelled);
  EXPECT_EQ(result.reason, "STOPPED");
  EXPECT_EQ(result.status.mode, fqclient::Mode::Hold);
  EXPECT_EQ(result.status.last, 2U);
  EXPECT_LT(result.status.position, 400);
  const std::vector<Written> stops = LinesStarting(link.written, "STOP ");
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].line, "STOP 2");
  EXPECT_EQ(link.written.back().line, "STOP 2") << "nothing after the STOP";
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
}

// A client that goes away mid-motion stops the motor first, well before the lease would.
TEST_F(ClientOnBoard, DestroyedMidMotionStopsTheMotor) {
  std::int64_t started = 0;
  {
    fqclient::Client leaving{link, link.clock};
    leaving.StartMotion(kRun);
    while (leaving.MotionActive() && leaving.LastStatus()->motion != 1) {
      leaving.ReadFrame(link.clock.NowMs() + 100);
    }
    ASSERT_TRUE(leaving.MotionActive());
    started = link.clock.NowMs();
  }
  EXPECT_EQ(link.written.back().line, "STOP 2");
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
  EXPECT_STREQ(vb::View().stopReason, "STOPPED");
  EXPECT_LT(link.clock.NowMs() - started, 100);
}

// Every state-changing line gets a fresh id above the newest "last", also after the button
// raised it; a stale RELEASE is reported, not retried.
TEST_F(ClientOnBoard, FreshIdsAboveTheNewestLast) {
  EXPECT_EQ(client.Zero().reason, "REFERENCE_SET");
  PressAndLetGo(); // last 1 -> 2
  const fqclient::CommandResult limit = client.Limit(100);
  EXPECT_TRUE(limit.accepted);
  EXPECT_EQ(limit.reason, "CONFIGURED");
  EXPECT_EQ(limit.status.limit, 100);
  EXPECT_EQ(client.Stop().reason, "STOPPED");
  int releases = 0;
  link.beforeSend = [&releases](const std::string &line) {
    if (line.rfind("RELEASE ", 0) == 0 && ++releases == 1) PressAndLetGo();
    return true;
  };
  const fqclient::CommandResult release = client.Release();
  EXPECT_FALSE(release.accepted);
  EXPECT_EQ(release.reason, "STALE_ID");
  EXPECT_EQ(client.Release().reason, "RELEASED");
  std::vector<std::string> sent;
  for (const Written &w : link.written) {
    sent.push_back(w.line);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"ZERO 1", "LIMIT 3 100", "STOP 4", "RELEASE 5",
                                            "RELEASE 6"}));
}

// A LIMIT that would leave the position outside is refused by the controller; the same
// refusal twice in a row is still recognised as the answer.
TEST_F(ClientOnBoard, BadCommandIsTheAnswerEvenTwiceInARow) {
  ASSERT_EQ(client.Move({MotionKind::Run, 1, 800, 40, 5000}).reason, "PULSE_LIMIT");
  for (int i = 0; i < 2; ++i) {
    const fqclient::CommandResult limit = client.Limit(20);
    EXPECT_FALSE(limit.accepted);
    EXPECT_EQ(limit.reason, "BAD_COMMAND");
    EXPECT_EQ(limit.status.limit, 2000);
  }
}

TEST_F(ClientOnBoard, HelloAndStatus) {
  EXPECT_EQ(client.SayHello(), (fqclient::Hello{3, "fen-quill-3"}));
  const fqclient::Status status = client.RequestStatus();
  EXPECT_EQ(status.mode, fqclient::Mode::Released);
  EXPECT_EQ(status.limit, 2000);
  EXPECT_EQ(status.reason, "BOOT");
  EXPECT_EQ(frames[0].line, scenario::ExpectedStatus({}));
}

} // namespace
