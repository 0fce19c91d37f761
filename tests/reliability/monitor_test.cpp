// Invariant monitor: a real run of the controller passes it, and planted breaks are reported.
//
// Planted breaks start from two consecutive pass boundaries of a real run (recorded by a pass
// hook of the test's own), change one thing in the later one, and feed both to a fresh
// monitor: the monitor must name the break, with the pass and the time of the boundary.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor.h"
#include "scenario.h"
#include "virtual_board.h"

namespace {

using monitor::Sample;
using vb::kCyclesPerMs;
using vb::kCyclesPerUs;

// Filled by the pass hook and shared by the RecordFor calls of this file. It sits at namespace
// scope because the hook is a plain function, which cannot capture a local vector.
std::vector<Sample> recorded;

void Record(void *) {
  recorded.push_back(monitor::ReadBoard());
}

// Every pass boundary of the next `cycles` of virtual time.
std::vector<Sample> RecordFor(std::uint64_t cycles) {
  // Boundaries left from an earlier recording would put a gap in time between two neighbouring
  // samples, and the tests rely on neighbours being consecutive passes.
  recorded.clear();
  vb::SetPassHook(Record, nullptr);
  vb::RunForCycles(cycles);
  // Unhooked again, so that virtual time run by the tests between recordings adds no samples.
  vb::SetPassHook(nullptr, nullptr);
  // Returns a copy, so samples a test holds stay as they are when a later call clears the shared
  // vector.
  return recorded;
}

struct Pair {
  Sample before;
  Sample after;
};

// Two boundaries in HOLD, nothing being sent.
Pair HoldPair() {
  // Expects a freshly booted board. The command consumes id 1, which leaves lastCommandId at 1: a
  // plant of 0 then counts as a decrease, and a following motion can use id 2.
  scenario::SendLine("STOP 1");
  EXPECT_NE(scenario::NextFrameContaining("STOPPED", 100), "");
  vb::RunForMs(5);
  // 400 cycles are 5 us at 80 cycles per us: room for a few passes, yet short of the 100 ms status
  // period.
  const std::vector<Sample> s = RecordFor(400);
  EXPECT_GE(s.size(), 2U);
  EXPECT_EQ(s[1].view.motorMode, MODE_HOLD);
  EXPECT_EQ(s[1].view.txOffset, s[1].view.txLength);
  return {s[0], s[1]};
}

// Two boundaries of a running motion, no pulse between them, nothing being sent.
Pair MovingPair() {
  // Id 2 is fresh both right after boot and after HoldPair, so the two helpers can run in that
  // order in one test.
  scenario::SendLine("RUN 2 1 800 400 5000");
  EXPECT_NE(scenario::NextFrameContaining("STARTED", 100), "");
  const std::vector<Sample> s = RecordFor(400);
  EXPECT_GE(s.size(), 2U);
  EXPECT_EQ(s[1].view.motorMode, MODE_JOG);
  // At 800 steps a second pulses are 1.25 ms apart, so a 5 us recording rarely meets one. These
  // checks prove that this one did not, since PulseBreaks adds its own pulse to the pair.
  EXPECT_EQ(s[0].view.commandedPosition, s[1].view.commandedPosition);
  EXPECT_FALSE(s[1].view.stepPulseHigh);
  return {s[0], s[1]};
}

// Takes the earlier sample as the monitor's starting point and checks the later one as a single
// pass. Returns the first break, or nothing if the pair is accepted. With no edges given, the pin
// log claims that no pin changed during the pass.
std::optional<monitor::Break> Plant(const Sample &before, const Sample &after,
                                    std::vector<vb::Edge> edges = {},
                                    const std::string &sent = "") {
  std::vector<vb::TxByte> tx;
  // The bytes all carry the time of the later boundary, as if they had gone out by the end of that
  // pass.
  for (const char c : sent)
    tx.push_back({after.cycle, static_cast<std::uint8_t>(c)});
  monitor::Monitor m;
  m.StartFrom(before);
  m.Check(after, edges, tx);
  return m.FirstBreak();
}

struct Planted {
  const char *name;
  // Receives both samples, because some rules judge the later boundary by what the earlier one
  // already owed.
  std::function<void(Sample &before, Sample &after)> plant;
  const char *expected; // part of the break's description
};

// Runs each case on its own copy of the pair, so one planted change never reaches the next case. A
// failed ASSERT leaves this helper but not the calling test.
void ExpectEachReported(const Pair &pair, const std::vector<Planted> &cases) {
  // The control: the untouched pair must pass, otherwise a break reported below could not be put
  // down to the planted change.
  ASSERT_FALSE(Plant(pair.before, pair.after)) << Plant(pair.before, pair.after)->Report();
  for (const Planted &c : cases) {
    Pair p = pair;
    c.plant(p.before, p.after);
    const std::optional<monitor::Break> b = Plant(p.before, p.after);
    ASSERT_TRUE(b) << c.name;
    EXPECT_NE(b->what.find(c.expected), std::string::npos) << c.name << ": " << b->what;
    // The starting sample is not counted as a pass, so the one checked boundary is pass 1.
    EXPECT_EQ(b->pass, 1U) << c.name;
    EXPECT_EQ(b->sample.cycle, p.after.cycle) << c.name;
  }
}

// A separate array, so its address differs from that of the firmware's own word. The case using it
// passes if the monitor compares reason pointers rather than text.
char copiedWord[] = "STOPPED"; // the right text at the wrong address

// The motion of the later boundary ended, with this word, a frame owed or not.
void Stop(Sample &after, const char *reason, bool frameOwed) {
  // Id and rates are cleared along with the mode, since HOLD with any of them left over is a break
  // of its own and would hide the one under test. The remaining pulse count is left alone, which
  // is what the pulse limit case needs.
  after.view.motorMode = MODE_HOLD;
  after.view.motionId = after.view.targetRateHz = after.view.currentRateHz = 0;
  after.view.stopReason = reason;
  after.view.statusPending = frameOwed;
}

} // namespace

TEST(MonitorPlanted, StateBreaksInHold) {
  vb::Boot();
  // The two "a frame was due" cases change the earlier sample: there a frame is already pending,
  // or the last one is 100 ms old, and the later sample shows none being sent. The position cases
  // use 2001 because the travel limit after boot is 2000.
  ExpectEachReported(
      HoldPair(),
      {
          {"enable", [](Sample &, Sample &a) { a.enable = 1; }, "ENABLE high while the mode is"},
          {"led", [](Sample &, Sample &a) { a.led = 0; }, "LED low"},
          {"step", [](Sample &, Sample &a) { a.step = 1; }, "STEP does not agree"},
          {"mode", [](Sample &, Sample &a) { a.view.motorMode = 7; }, "none of the four modes"},
          {"motion id", [](Sample &, Sample &a) { a.view.motionId = 5; }, "motion id or a rate"},
          {"rate", [](Sample &, Sample &a) { a.view.currentRateHz = 1; }, "motion id or a rate"},
          {"position", [](Sample &, Sample &a) { a.view.commandedPosition = 2001; },
           "outside the travel limit"},
          {"negative position", [](Sample &, Sample &a) { a.view.commandedPosition = -2001; },
           "outside the travel limit"},
          {"last down", [](Sample &, Sample &a) { a.view.lastCommandId = 0; }, "decreased"},
          {"last too big", [](Sample &, Sample &a) { a.view.lastCommandId = 2147483648U; },
           "above 2147483647"},
          {"copied word", [](Sample &, Sample &a) { a.view.stopReason = copiedWord; },
           "not one of the sixteen"},
          {"frame not sent", [](Sample &b, Sample &) { b.view.statusPending = true; },
           "a frame was due"},
          {"period", [](Sample &b, Sample &) { b.view.lastStatusMs = b.tickMs - 100; },
           "a frame was due"},
          {"no pulse", [](Sample &, Sample &a) { a.view.commandedPosition = 1; }, "position moved"},
      });
}

TEST(MonitorPlanted, MotionBreaks) {
  vb::Boot();
  // The motion has just started, so its lease is far younger than 750 ms and pulses are still
  // left. That makes a lease stop too early and a pulse limit stop false.
  ExpectEachReported(
      MovingPair(),
      {
          {"enable", [](Sample &, Sample &a) { a.enable = 1; }, "ENABLE high while the mode is"},
          {"current above target",
           [](Sample &, Sample &a) { a.view.currentRateHz = a.view.targetRateHz + 1; },
           "current rate outside"},
          {"current 0", [](Sample &, Sample &a) { a.view.currentRateHz = 0; },
           "current rate outside"},
          {"id 0", [](Sample &, Sample &a) { a.view.motionId = 0; }, "motion id 0"},
          {"rate cap", [](Sample &, Sample &a) { a.view.targetRateHz = 2001; }, "cap"},
          {"lease",
           [](Sample &b, Sample &a) { b.view.lastKeepMs = a.view.lastKeepMs = b.tickMs - 750; },
           "the lease lapsed a pass ago"},
          {"renewed late",
           [](Sample &b, Sample &a) {
             // The old renewal is 700 ms before the earlier tick and the new one 50 ms after it,
             // 750 ms apart in all, which is just enough for the lease to have lapsed.
             b.view.lastKeepMs = b.tickMs - 700;
             a.view.lastKeepMs = b.tickMs + 50;
             // One more received byte, so the renewal is not reported as coming from nothing
             // instead.
             a.rxData = b.rxData + 1;
           },
           "a lapsed lease was renewed"},
          {"renewed by nothing", [](Sample &, Sample &a) { a.view.lastKeepMs += 1; },
           "renewed with no byte"},
          {"stop without word", [](Sample &, Sample &a) { Stop(a, REASON_STARTED, true); },
           "without its reason word"},
          {"stop without frame", [](Sample &, Sample &a) { Stop(a, REASON_TIME_LIMIT, false); },
           "without a status frame owed"},
          {"early lease stop", [](Sample &, Sample &a) { Stop(a, REASON_LEASE_EXPIRED, true); },
           "before 750 ms"},
          {"pulse limit with pulses left",
           [](Sample &, Sample &a) { Stop(a, REASON_PULSE_LIMIT, true); }, "pulses remaining"},
      });
}

// Pulses from the pin log: a rise needs a motion, a pulse lasts 10 us unless a release cuts
// it, and the first comes 10 ms after the start. The limits themselves pass.
TEST(MonitorPlanted, PulseBreaks) {
  vb::Boot();
  const Pair hold = HoldPair();
  // Pin, pulse flag and position are changed together, so the sample agrees with itself and the
  // missing motion is what remains to report.
  Sample high = hold.after;
  high.step = 1;
  high.view.stepPulseHigh = true;
  high.view.commandedPosition += 1;
  const auto noMotion = Plant(hold.before, high, {{high.cycle - 20, vb::Pin::Step, 1}});
  ASSERT_TRUE(noMotion);
  EXPECT_NE(noMotion->what.find("rose with no motion"), std::string::npos);

  const Pair moving = MovingPair();
  const std::uint64_t rise = moving.before.cycle + 20;
  Sample stepped = moving.after;
  stepped.view.commandedPosition += 1;
  struct Width {
    std::uint64_t cycles;
    bool released;
    bool broken;
  };
  // With 80 cycles per us, 799 cycles is one too short and 800 just passes. The third pulse lasts
  // 80 cycles, but the release that follows excuses it.
  for (const Width w : {Width{10 * kCyclesPerUs - 1, false, true}, Width{10 * kCyclesPerUs, false, false},
                        Width{1 * kCyclesPerUs, true, false}}) {
    std::vector<vb::Edge> edges = {{rise, vb::Pin::Step, 1}, {rise + w.cycles, vb::Pin::Step, 0}};
    if (w.released) edges.push_back({rise + w.cycles + 20, vb::Pin::Enable, 1});
    const auto b = Plant(moving.before, stepped, edges);
    EXPECT_EQ(b.has_value(), w.broken) << w.cycles;
    if (b) {
      EXPECT_NE(b->what.find("shorter than 10 us"), std::string::npos);
    }
  }
  // Each pulse lasts 900 cycles, above the 800 minimum, so the break is their number within one
  // pass and not their width.
  const auto two = Plant(moving.before, stepped,
                         {{rise, vb::Pin::Step, 1},
                          {rise + 900, vb::Pin::Step, 0},
                          {rise + 1800, vb::Pin::Step, 1},
                          {rise + 2700, vb::Pin::Step, 0}});
  ASSERT_TRUE(two);
  EXPECT_NE(two->what.find("two step pulses"), std::string::npos);
}

TEST(MonitorPlanted, FirstPulseComesTenMsAfterTheStart) {
  vb::Boot();
  HoldPair();
  scenario::SendLine("RUN 2 1 800 400 5000");
  // The command line needs about 1.8 ms at 115200 baud, so 3 ms covers the start and still ends
  // well before a real first pulse.
  const std::vector<Sample> s = RecordFor(3 * kCyclesPerMs);
  std::size_t k = 1;
  while (k < s.size() && s[k].view.motorMode != MODE_JOG)
    ++k;
  // Fails if the motion never started, and guarantees the sample after the start that is read
  // next.
  ASSERT_LT(k + 1, s.size());
  Sample pulse = s[k + 1];
  pulse.step = 1;
  pulse.view.stepPulseHigh = true;
  pulse.view.commandedPosition += 1;
  // One cycle short of 10 ms, 799999, must break; 800000 must pass. The time counts from the
  // boundary before the start.
  for (const std::uint64_t after : {10 * kCyclesPerMs - 1, 10 * kCyclesPerMs}) {
    monitor::Monitor m;
    m.StartFrom(s[k - 1]);
    // The monitor has to see the pass that started the motion before it can time the first pulse
    // against it.
    ASSERT_TRUE(m.Check(s[k], {}, {})) << m.FirstBreak()->Report();
    const bool ok =
        m.Check(pulse, std::vector<vb::Edge>{{s[k - 1].cycle + after, vb::Pin::Step, 1}}, {});
    EXPECT_EQ(ok, after >= 10 * kCyclesPerMs) << after;
    if (!ok) {
      EXPECT_NE(m.FirstBreak()->what.find("10 ms after the start"), std::string::npos);
    }
  }
}

// Frames on the line: each checked as JSON, for its keys and their order, its length, and
// against the state of the pass that formatted it.
TEST(MonitorPlanted, FrameBreaks) {
  vb::Boot();
  HoldPair();
  scenario::SendLine("STATUS");
  const std::vector<Sample> s = RecordFor(2 * kCyclesPerMs);
  std::size_t k = 1;
  while (k < s.size() && s[k].view.txOffset == s[k].view.txLength)
    ++k;
  ASSERT_LT(k, s.size()); // the pass that formatted the frame
  const std::string owed =
      scenario::ExpectedStatus({.mode = "HOLD", .last = 1, .reason = "STOPPED"});
  // The text to replace must occur in the frame: if find returned npos, replace would throw.
  const auto replaced = [&owed](std::string_view from, std::string_view to) {
    std::string text = owed;
    return text.replace(text.find(from), from.size(), to);
  };
  // Both values are 0, so the swap changes the order of the keys and nothing else.
  const std::string swapped =
      replaced("\"position\":0,\"origin\":0", "\"origin\":0,\"position\":0");
  const std::string other = replaced("\"limit\":2000", "\"limit\":2001");
  struct FrameCase {
    std::string sent;
    const char *expected; // "" = no break
  };
  // The 239 characters hold no newline, so the frame is already too long when the last one
  // arrives. The hello frame is well formed, but a status frame is what this pass formatted.
  for (const FrameCase &c : std::vector<FrameCase>{
           {owed, ""},
           {"{\"type\":\"status\",\"protocol\":3\n", "not valid JSON"},
           {swapped, "twelve status keys in order"},
           {other, "differs from the state"},
           {std::string(239, 'x'), "longer than 239"},
           {scenario::ExpectedHello(), "differs from the state"},
       }) {
    monitor::Monitor m;
    m.StartFrom(s[k - 1]);
    ASSERT_TRUE(m.Check(s[k], {}, {})) << m.FirstBreak()->Report();
    std::vector<vb::TxByte> tx;
    for (const char ch : c.sent)
      tx.push_back({s[k].cycle, static_cast<std::uint8_t>(ch)});
    // The same sample is checked again, so the state does not move and the sent bytes decide the
    // result.
    const bool ok = m.Check(s[k], {}, tx);
    EXPECT_EQ(ok, std::string(c.expected).empty()) << c.sent;
    if (!ok) {
      EXPECT_NE(m.FirstBreak()->what.find(c.expected), std::string::npos) << c.sent;
    }
  }
}

TEST(MonitorPlanted, ReportNamesPassTimeAndState) {
  vb::Boot();
  Pair p = HoldPair();
  p.after.enable = 1;
  const auto b = Plant(p.before, p.after);
  ASSERT_TRUE(b);
  const std::string report = b->Report();
  // Whole microseconds, split below into seconds and a six-digit fraction: 1234567 us gives
  // 1.234567 s.
  const std::uint64_t us = p.after.cycle / kCyclesPerUs;
  char time[64];
  std::snprintf(time, sizeof time, "virtual time %llu.%06llu s",
                static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  EXPECT_NE(report.find("break after pass 1 of power-on 1"), std::string::npos) << report;
  EXPECT_NE(report.find(time), std::string::npos) << report;
  EXPECT_NE(report.find("tick " + std::to_string(p.after.tickMs) + " ms"), std::string::npos);
  EXPECT_NE(report.find("ENABLE high while the mode is energised"), std::string::npos);
  EXPECT_NE(report.find("mode 1 "), std::string::npos) << report;
  EXPECT_NE(report.find("reason \"STOPPED\""), std::string::npos) << report;
  EXPECT_NE(report.find("ENABLE 1 LED 1"), std::string::npos) << report;
}

// The monitor on a real run: motions ended every way the loop ends them, commands, the
// button and line faults, with no break; it checked every pass, frame and pulse.
TEST(MonitorRun, RealRunHasNoBreakAndChecksEverything) {
  monitor::Monitor m;
  // Static, so the lambda can write to it without a capture.
  static std::optional<monitor::Break> seen;
  monitor::Install(m, [](const monitor::Break &b) { seen = b; });
  vb::Boot();
  // An empty string stands for a pause that outlasts the 750 ms lease. RUN 3 ends by time: 400
  // pulses at 800 a second need at least 500 ms, and it is given 300.
  const std::vector<std::string> lines = {"HELLO",
                                          "RUN 1 1 2000 30 5000",
                                          "",
                                          "LOAD 2 -1 50 3 5000",
                                          "",
                                          "RUN 3 1 800 400 300",
                                          "LIMIT 4 40",
                                          "RUN 5 1 2000 400 5000",
                                          "",
                                          "ZERO 6",
                                          "RUN 7 -1 900 9999 9000",
                                          "KEEP 7",
                                          "KEEP 7",
                                          "bogus",
                                          "RUN 8 1 100 100 5000",
                                          "HELLO",
                                          "RELEASE 9",
                                          "STATUS"};
  for (const std::string &line : lines) {
    if (line.empty()) {
      vb::RunForMs(900); // the lease runs out
      continue;
    }
    scenario::SendLine(line);
    // Also the spacing of the KEEP 7 lines, which renews that lease well within its 750 ms.
    vb::RunForMs(300);
  }
  scenario::SendLine("RUN 10 1 500 400 5000");
  vb::RunForMs(200);
  // The first low of 10 ms is shorter than the 40 ms debounce; the second, 100 ms long, outlasts
  // it.
  vb::SetButton(0); // a press that bounces, then holds
  vb::RunForMs(10);
  vb::SetButton(1);
  vb::RunForMs(5);
  vb::SetButton(0);
  vb::RunForMs(100);
  vb::SetButton(1);
  scenario::SendLine("RUN 12 1 500 400 5000");
  vb::RunForMs(200);
  vb::SendByte('K', vb::LineFault::Framing);
  vb::RunForMs(300);
  EXPECT_FALSE(seen) << seen->Report();
  // The count of button reads serves as an independent count of passes and runs one ahead of the
  // passes checked.
  EXPECT_EQ(m.PassesChecked(), vb::ButtonReads() - 1);
  std::uint64_t rises = 0;
  for (const vb::Edge &e : vb::Edges())
    rises += e.pin == vb::Pin::Step && e.level == 1U ? 1U : 0U;
  // A lower bound, so that the equal counts below cannot come from a run in which hardly anything
  // happened.
  EXPECT_GT(rises, 400U);
  EXPECT_EQ(m.PulsesChecked(), rises);
  EXPECT_EQ(m.FramesChecked(), scenario::Frames().size());
  EXPECT_GT(m.FramesChecked(), 50U);
  // The monitor is a local of this test, so it must be detached before it goes out of scope.
  monitor::Uninstall();
}
