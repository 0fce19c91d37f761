// Tests of the test harness itself with the controller firmware: fresh process per test,
// frame helpers, run control, and a deterministic trace.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>

#include "main.h" // MODE_RELEASED
#include "scenario.h"

namespace {

// Drives the controller firmware on the virtual board and checks the harness that other tests lean
// on. The frame tests compare the text helpers with literal frames, then with the bytes logged as
// sent; the later ones check when a run stops and that one scenario repeats exactly. A test that
// needs the board calls vb::Boot() first; the board boots once per process, so the determinism
// test boots in forked children instead. Times count virtual cycles, 80 to the microsecond, so the
// 6940 below is 86.75 us per byte.
constexpr std::uint64_t kChar = 6940;

// Raised before it is compared, so a test sees 1 only when no other counting test ran earlier in
// the same process.
int testsInThisProcess = 0;

const std::string kBootFrame =
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"RELEASED\",\"position\":0,\"origin\":0,"
    "\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,\"motion\":0,\"last\":0,"
    "\"reason\":\"BOOT\"}\n";

} // namespace

// Both tests boot; the second Boot() in one process would abort, and the counter would be 2.
TEST(Isolation, FirstTestHasAFreshProcess) {
  EXPECT_EQ(++testsInThisProcess, 1);
  vb::Boot();
  EXPECT_EQ(scenario::NextFrame(50), kBootFrame);
}

TEST(Isolation, SecondTestHasAFreshProcess) {
  EXPECT_EQ(++testsInThisProcess, 1);
  vb::Boot();
  EXPECT_EQ(scenario::NextFrame(50), kBootFrame);
}

// ---------------------------------------------------------------------------------------
// Expected frames

TEST(ExpectedFrames, BootDefaultsAndHello) {
  EXPECT_EQ(scenario::ExpectedStatus({}), kBootFrame);
  EXPECT_EQ(kBootFrame.size(), 157U);
  EXPECT_EQ(scenario::ExpectedHello(),
            "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n");
  EXPECT_EQ(scenario::ExpectedHello().size(), 55U);
}

TEST(ExpectedFrames, ExtremeValuesAreWrittenAsPlainDecimals) {
  const std::string frame = scenario::ExpectedStatus({.mode = "JOG",
                                                      .position = INT32_MIN,
                                                      .origin = -1,
                                                      .limit = 20000,
                                                      .rate = UINT32_MAX,
                                                      .current = 25,
                                                      .remaining = 0,
                                                      .motion = 2147483647U,
                                                      .last = 7,
                                                      .reason = "BUSY_OR_BUTTON"});
  EXPECT_EQ(frame,
            "{\"type\":\"status\",\"protocol\":3,\"mode\":\"JOG\",\"position\":-2147483648,"
            "\"origin\":-1,\"limit\":20000,\"rate\":4294967295,\"current\":25,\"remaining\":0,"
            "\"motion\":2147483647,\"last\":7,\"reason\":\"BUSY_OR_BUTTON\"}\n");
  // Parsing and writing the frame again must give the same text, which shows that no extreme, such
  // as -2147483648 or 4294967295, is clipped or changes sign on the way.
  const auto parsed = scenario::ParseStatus(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(scenario::ExpectedStatus(*parsed), frame);
}

TEST(ExpectedFrames, ParseStatusRefusesFramesThatBreakTheFormat) {
  struct Case {
    const char *what;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"leading zero", "\"position\":0", "\"position\":00"},
      {"plus sign", "\"limit\":2000", "\"limit\":+2000"},
      {"negative zero", "\"origin\":0", "\"origin\":-0"},
      {"minus on unsigned", "\"rate\":0", "\"rate\":-1"},
      {"space", "\"last\":0", "\"last\": 0"},
      {"unknown mode", "RELEASED", "IDLE"},
      {"lower-case reason", "BOOT", "boot"},
      {"no line feed", "}\n", "}"},
      {"trailing byte", "}\n", "}\n\n"},
      {"keys swapped", "\"motion\":0,\"last\":0", "\"last\":0,\"motion\":0"},
      {"out of range", "\"position\":0", "\"position\":2147483648"},
  };
  // Without this the loop could pass for the wrong reason: a parser that refused everything would
  // satisfy each case.
  ASSERT_TRUE(scenario::ParseStatus(kBootFrame).has_value());
  for (const Case &c : cases) {
    std::string frame = kBootFrame;
    const std::size_t at = frame.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    frame.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(scenario::ParseStatus(frame).has_value()) << c.what << ": " << frame;
  }
}

// ---------------------------------------------------------------------------------------
// Frames as they leave the transmitter

TEST(Frames, NextFrameWaitsInVirtualTimeAndTimesOut) {
  vb::Boot();
  // 157 bytes take 157 character times, about 13.6 ms: not done within 5 ms.
  EXPECT_EQ(scenario::NextFrame(5), "");
  EXPECT_GE(vb::Cycles(), 5U * vb::kCyclesPerMs);
  EXPECT_LT(vb::Cycles(), 5U * vb::kCyclesPerMs + 1000U);
  // The call that timed out must not lose the bytes already sent: this one returns the same frame,
  // whole, once its last byte is out.
  EXPECT_EQ(scenario::NextFrame(20), kBootFrame);
  EXPECT_EQ(scenario::Frames(), std::vector<std::string>{kBootFrame});
}

TEST(Frames, BytesOfAFrameLeaveBackToBack) {
  vb::Boot();
  ASSERT_EQ(scenario::NextFrame(50), kBootFrame);
  const std::vector<scenario::SentFrame> sent = scenario::SentFrames();
  ASSERT_EQ(sent.size(), 1U);
  // Both stamps mark the same point of a byte, so 157 bytes span 156 gaps: 156 * 6940 = 1082640
  // cycles.
  EXPECT_EQ(sent[0].endCycle - sent[0].firstCycle, (kBootFrame.size() - 1) * kChar);
  const std::vector<vb::TxByte> &log = vb::TxLog();
  for (std::size_t i = 1; i < log.size(); ++i) {
    ASSERT_EQ(log[i].cycle - log[i - 1].cycle, kChar) << "byte " << i;
  }
  EXPECT_EQ(log.back().cycle, sent[0].endCycle);
}

TEST(Frames, HelloThenStatusAndSkipping) {
  vb::Boot();
  scenario::SendLine("HELLO");
  EXPECT_EQ(scenario::NextFrame(50), kBootFrame);
  EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedHello());
  const std::string status = scenario::NextFrame(50);
  EXPECT_TRUE(scenario::ParseStatus(status).has_value()) << status;
  vb::RunForMs(350);
  const std::size_t sentSoFar = scenario::Frames().size();
  EXPECT_GE(sentSoFar, 5U); // the 100 ms period keeps going
  // From here NextFrame must wait for a frame not yet sent, which is why the count grows by
  // exactly one.
  scenario::SkipSentFrames();
  const std::string next = scenario::NextFrame(150);
  EXPECT_EQ(scenario::Frames().size(), sentSoFar + 1);
  EXPECT_EQ(next, scenario::Frames().back());
  // One HELLO earns one hello frame: the search passes over the status frames of the next 250 ms
  // and ends empty.
  EXPECT_EQ(scenario::NextFrameContaining("\"type\":\"hello\"", 250), "");
}

// ---------------------------------------------------------------------------------------
// Run control

TEST(RunControl, RunUntilStopsAtTheFirstAccessWhereTheConditionHolds) {
  vb::Boot();
  EXPECT_TRUE(vb::RunUntil([] { return vb::TxLog().size() >= 3; }, 50));
  // Exactly three, not more, shows the condition is tested often enough to stop before a fourth
  // byte leaves.
  EXPECT_EQ(vb::TxLog().size(), 3U);
  const std::uint64_t before = vb::Cycles();
  // About 23 bytes fit into 2 ms, so 1000 cannot be reached and the call has to end by its time
  // limit.
  EXPECT_FALSE(vb::RunUntil([] { return vb::TxLog().size() >= 1000; }, 2));
  EXPECT_GE(vb::Cycles() - before, 2U * vb::kCyclesPerMs);
}

TEST(RunControl, ViewShowsTheBootState) {
  vb::Boot();
  vb::RunForMs(1);
  const ControllerView view = vb::View();
  EXPECT_EQ(view.motorMode, MODE_RELEASED);
  EXPECT_EQ(view.travelLimit, 2000);
  EXPECT_EQ(std::string(view.stopReason), "BOOT");
  EXPECT_EQ(vb::PinLevel(vb::Pin::Dir), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Enable), 1U);
}

// ---------------------------------------------------------------------------------------
// Determinism

namespace {

// One scenario with frames, a motion and the button; returns its whole trace as text.
std::string TraceOfOneRun() {
  vb::Boot();
  scenario::SendLine("HELLO");
  vb::RunForMs(30);
  scenario::SendLine("RUN 1 1 800 20 5000");
  vb::RunForMs(120);
  // Level 0 is a press; 60 ms is longer than the 40 ms the button needs to settle, so both the
  // press and the release below take effect.
  vb::SetButton(0);
  vb::RunForMs(60);
  vb::SetButton(1);
  vb::RunForMs(60);
  std::ostringstream trace;
  for (const vb::TxByte &b : vb::TxLog())
    trace << b.cycle << ':' << int{b.value} << ' ';
  trace << '|';
  for (const vb::Edge &e : vb::Edges()) {
    trace << e.cycle << ':' << static_cast<int>(e.pin) << '=' << int{e.level} << ' ';
  }
  trace << '|' << vb::ButtonReads() << '|' << vb::Cycles();
  return trace.str();
}

// Runs TraceOfOneRun in a child process (a board boots once per process) and returns it.
std::string TraceInChild() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The board boots in the child's copy of memory, so the parent stays unbooted and can fork a
    // second time for a fresh run.
    const std::string trace = TraceOfOneRun();
    const ssize_t written = write(fds[1], trace.data(), trace.size());
    // _exit skips the inherited exit handlers and buffered output, so the child adds nothing to
    // the test report.
    _exit(written == static_cast<ssize_t>(trace.size()) ? 0 : 1);
  }
  // While the parent keeps its own write end open, read() below never sees the end of the data.
  close(fds[1]);
  std::string trace;
  char buffer[65536];
  ssize_t got = 0;
  // Read to the end before waiting: a trace larger than the pipe holds blocks the child in
  // write(), and waiting first would then hang both.
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
    trace.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? trace : "child failed";
}

} // namespace

TEST(Determinism, TwoRunsOfOneScenarioGiveTheSameTrace) {
  const std::string first = TraceInChild();
  const std::string second = TraceInChild();
  // Two failed children return equal text, so the final comparison alone would pass.
  ASSERT_NE(first, "child failed");
  // The run must have produced pulses and frames for the comparison to mean anything.
  EXPECT_NE(first.find(":0=1 "), std::string::npos) << "no STEP edge in the trace";
  EXPECT_GT(first.size(), 4000U);
  EXPECT_EQ(first, second);
}
