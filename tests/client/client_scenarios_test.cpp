// The scenarios every client of the controller must pass, read from the data files the Python
// package's tests read too (tests/scenarios): against the real firmware on the virtual board,
// against a scripted peer for what a real controller never does, the planning of a goto, and
// the lines a host must read as frames or refuse.
// All on virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "commands.h"
#include "errors.h"
#include "json_table.h"
#include "line_grammar.h"
#include "planning.h"
#include "scenario.h"
#include "virtual_board.h"

namespace {

using testsupport::PrintTo;

using clienttest::BoardLink;
using clienttest::LinesStarting;
using clienttest::ScriptedPeer;
using clienttest::Written;
using fqclient::MotionKind;
using fqclient::MotionOutcome;
using fqclient::MotionRequest;
using fqclient::MotionResult;
using nlohmann::json;

using Scenario = clienttest::NamedCase; // shown by its name alone

// The path is a temporary string, which lives until ReadJson has returned; FQ_SCENARIO_DIR must be
// defined by the build.
json Table(const char *name) {
  return clienttest::ReadJson((std::string(FQ_SCENARIO_DIR) + "/" + name).c_str());
}

// Parses the file afresh on each call and returns it by value. A section taken from the result, as
// in Section(All().at("peer")), has to be copied within the same expression.
json All() {
  return Table("client_scenarios.json");
}

// Copies each entry whole into its case, so the parameters stay valid once the parsed document
// they came from is gone. An entry without a name throws here, before its test can run.
std::vector<Scenario> Section(const json &all) {
  std::vector<Scenario> scenarios;
  for (const json &s : all) {
    scenarios.push_back({s.at("name").get<std::string>(), s});
  }
  return scenarios;
}

// The named fields of a status frame over the defaults after reset; "id" stands for id.
scenario::StatusFields Fields(const json &named, std::uint32_t id = 0) {
  // Keys other than those asked for below are ignored, so an object may carry extra ones, as
  // "idle" does with "until".
  scenario::StatusFields f;
  const auto number = [&](const char *key, auto &into) {
    if (!named.contains(key)) return;
    using Value = std::remove_reference_t<decltype(into)>;
    const json &v = named.at(key);
    // Any string in a number field is replaced by id, whatever its text: with id 5, {"motion":
    // "id", "last": 7} gives motion 5 and last 7. Callers that pass no id get 0 there.
    into = v.is_string() ? static_cast<Value>(id) : v.get<Value>();
  };
  if (named.contains("mode")) f.mode = named.at("mode").get<std::string>();
  if (named.contains("reason")) f.reason = named.at("reason").get<std::string>();
  number("position", f.position);
  number("origin", f.origin);
  number("limit", f.limit);
  number("rate", f.rate);
  number("current", f.current);
  number("remaining", f.remaining);
  number("motion", f.motion);
  number("last", f.last);
  return f;
}

// Turns a parsed status back into the scenario form, so that both sides of a comparison can be
// formatted by ExpectedStatus. The values are given by position and must follow the member order
// of StatusFields; two swapped members of the same type would still compile.
scenario::StatusFields FieldsOf(const fqclient::Status &s) {
  return {std::string(fqclient::ModeName(s.mode)),
          s.position,
          s.origin,
          s.limit,
          s.rate,
          s.current,
          s.remaining,
          s.motion,
          s.last,
          s.reason};
}

// All four keys are required, and a missing one throws. The order here is direction, rate, steps,
// ms, as the members of MotionRequest stand after the kind.
MotionRequest Request(const json &move) {
  return {MotionKind::Run, move.at("direction").get<std::int64_t>(),
          move.at("rate").get<std::int64_t>(), move.at("steps").get<std::int64_t>(),
          move.at("ms").get<std::int64_t>()};
}

// Leaves out the write times, so the lines can be compared directly with the lists in the data
// files.
std::vector<std::string> Texts(const std::vector<Written> &written) {
  std::vector<std::string> lines;
  for (const Written &w : written) {
    lines.push_back(w.line);
  }
  return lines;
}

// ---- Against the firmware ----

class OnTheController : public testing::TestWithParam<Scenario> {
 protected:
  // Presses the stop button long enough to count, then lets go, in virtual time.
  static void PressAndLetGo() {
    // Level 0 is pressed and 1 is released, as with buttonLevel in the test below. Called from
    // beforeSend, the whole press takes 200 ms of virtual time before the RUN line is passed on.
    vb::SetButton(0);
    vb::RunForMs(100);
    vb::SetButton(1);
    vb::RunForMs(100);
  }
};

// With "end_exact" the whole frame must match, and fields the scenario doesn't name must have
// their defaults after reset. Otherwise only the fields copied in the loop below are compared.
void ExpectEnd(const json &expect, const MotionResult &result) {
  const scenario::StatusFields shown = FieldsOf(result.status);
  if (expect.at("end_exact").get<bool>()) {
    EXPECT_EQ(scenario::ExpectedStatus(shown), scenario::ExpectedStatus(Fields(expect["end"])));
    return;
  }
  // Starting from the frame actually shown makes each field that isn't overwritten equal to
  // itself. If "end" is {"mode": "HOLD"}, only a different mode can make the comparison fail.
  scenario::StatusFields wanted = shown;
  for (const auto &[key, value] : expect.at("end").items()) {
    // Fields needs an object, so each entry is wrapped in one of its own; the other members of
    // `one` are just defaults and must not be copied.
    scenario::StatusFields one = Fields(json{{key, value}});
    if (key == "mode") wanted.mode = one.mode;
    if (key == "reason") wanted.reason = one.reason;
    if (key == "rate") wanted.rate = one.rate;
    if (key == "current") wanted.current = one.current;
    if (key == "motion") wanted.motion = one.motion;
    if (key == "last") wanted.last = one.last;
    if (key == "position") wanted.position = one.position;
    if (key == "remaining") wanted.remaining = one.remaining;
  }
  EXPECT_EQ(scenario::ExpectedStatus(shown), scenario::ExpectedStatus(wanted));
}

TEST_P(OnTheController, EndsAsEveryClientMust) {
  const json &s = GetParam().data;
  const json &expect = s.at("expect");
  vb::Options options;
  // The level is set before Boot, so a held button is already down when the firmware starts.
  options.buttonLevel = s.value("button_held", false) ? 0 : 1;
  vb::Boot(options);
  BoardLink link;
  fqclient::Client client{link, link.clock};

  // Setup runs before beforeSend is installed: its RUN lines are not counted in starts, trigger no
  // press, and its KEEPs are not dropped.
  for (const json &step : s.value("setup", json::array())) {
    if (step.contains("limit")) {
      ASSERT_TRUE(client.Limit(step.at("limit").get<std::int64_t>()).accepted);
    } else {
      ASSERT_EQ(client.Move(Request(step.at("move"))).reason, step.at("reason"));
    }
  }
  // Holds the ordinals of RUN lines, counted from 1 after setup: {1} presses before the first
  // start, {2} before the retry.
  const std::set<int> presses = s.value("press_before_start", std::set<int>{});
  const bool dropKeeps = s.value("drop_keeps", false);
  int starts = 0;
  link.beforeSend = [&](const std::string &line) {
    // A dropped KEEP still appears in link.written but not in link.delivered, so the board sees no
    // renewal although the client sent one.
    if (dropKeeps && line.rfind("KEEP ", 0) == 0) return false;
    // The test for "RUN " must come first: && then advances starts for RUN lines only, and the
    // ordinals in presses stay right.
    if (line.rfind("RUN ", 0) == 0 && presses.count(++starts) != 0) PressAndLetGo();
    return true;
  };
  // RUN lines written by the setup moves; that many are cut from the front of startLines below,
  // leaving the start under test and its retry, if there was one.
  const std::size_t before = LinesStarting(link.written, "RUN ").size();
  const MotionResult result = client.Move(Request(s.at("move")));

  const bool refused = expect.at("outcome") == "refused";
  EXPECT_EQ(result.outcome, refused ? MotionOutcome::Refused : MotionOutcome::Ended);
  EXPECT_EQ(result.reason, expect.at("reason").get<std::string>());
  EXPECT_EQ(result.retried, expect.at("retried").get<bool>());
  std::vector<std::string> startLines = Texts(LinesStarting(link.written, "RUN "));
  startLines.erase(startLines.begin(), startLines.begin() + static_cast<long>(before));
  EXPECT_EQ(startLines, expect.at("start_lines").get<std::vector<std::string>>());
  ExpectEnd(expect, result);
  if (expect.contains("elapsed_ms")) {
    EXPECT_GE(result.elapsedMs, expect["elapsed_ms"][0].get<std::int64_t>());
    EXPECT_LE(result.elapsedMs, expect["elapsed_ms"][1].get<std::int64_t>());
  }
  // Looks at the lines passed on rather than those written. The set folds repeated renewals into
  // one, so it equals {running} only if each KEEP names the id the motion ended under.
  if (expect.value("kept", false)) {
    const std::vector<std::string> keeps = Texts(LinesStarting(link.delivered, "KEEP "));
    ASSERT_FALSE(keeps.empty());
    const std::string running = "KEEP " + std::to_string(result.id);
    EXPECT_EQ(std::set<std::string>(keeps.begin(), keeps.end()), std::set<std::string>{running});
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OnTheController,
                         testing::ValuesIn(Section(All().at("controller"))),
                         testsupport::CaseName<Scenario>);

// ---- Against a scripted peer ----

// A line of a scenario: its text, or {text, repeat, times} for text followed by repeat, times
// over.
std::string LineText(const json &line) {
  if (line.is_string()) return line.get<std::string>();
  std::string text = line.at("text");
  // For example, text "ab", repeat "x" and times 3 give "abxxx". This keeps very long lines short
  // in the data file; the caller adds the line feed.
  for (int i = 0; i < line.at("times").get<int>(); ++i)
    text += line.at("repeat").get<std::string>();
  return text;
}

// What a command or a motion came to, when it came to an end rather than an error.
struct Outcome {
  bool refused = false;
  std::string reason;
};

// Play loads the peer's script, Act carries out the one action under test, and Answer, called by
// the peer for each written line, queues the frames that respond to it. Each case gets a new
// fixture, so answered and runId start empty.
class WithAPeer : public testing::TestWithParam<Scenario> {
 protected:
  void Play(const json &s) {
    // The scenario is const, and operator[] on a const json must not be given a missing key, hence
    // the contains checks before it here and below.
    if (s.contains("idle")) {
      const json &idle = s["idle"];
      peer.StatusEvery(0, 100, idle.value("until", 10000), Fields(idle));
    }
    for (const json &line : s.value("lines", json::array())) {
      peer.At(line.at("at").get<std::int64_t>(), line.at("text").get<std::string>() + "\n");
    }
    if (s.contains("close_at")) peer.CloseAt(s["close_at"].get<std::int64_t>());
    // The scenario is captured by value, so the callback has its own copy and doesn't depend on
    // the caller's reference.
    peer.reply = [this, s](ScriptedPeer &p, const std::string &line) { Answer(p, s, line); };
  }

  // The first line of each word may have an answer; it takes the place of the idle frames.
  void Answer(ScriptedPeer &p, const json &s, const std::string &line) {
    // For a line without a space find gives npos, and substr then returns the whole line as the
    // word.
    const std::string word = line.substr(0, line.find(' '));
    // The word is recorded even if the scenario has no answer for it. A second line with the same
    // word, such as a retried RUN, gets no reply, and what is already queued goes on arriving.
    if (!answered.insert(word).second) return;
    const std::uint32_t id = fqclient::ReadLineId(line).value_or(0);
    if (word == "RUN" && s.contains("on_run")) {
      // Kept for the test body, which needs the id to rebuild the frame named by "line_status".
      runId = id;
      Reply(p, s["on_run"], id);
    } else if (s.contains("on_line") && s["on_line"].contains(word)) {
      // Removes everything still queued from now on: idle frames, scripted lines and what is left
      // of the reply to RUN. A time set by CloseAt stays.
      p.DropFrom(p.nowMs);
      for (const json &frame : s["on_line"][word]) {
        p.StatusAt(p.nowMs + frame.value("after", 0), Fields(frame.at("status"), id));
      }
    }
  }

  // The first RUN line is answered at once; the idle frames end there.
  static void Reply(ScriptedPeer &p, const json &onRun, std::uint32_t id) {
    p.DropFrom(p.nowMs);
    const int frames = onRun.value("frames", 0);
    // The bound is inclusive, so frames + 1 status frames go out, the first in the same
    // millisecond as the RUN line.
    for (int i = 0; i <= frames; ++i) {
      p.StatusAt(p.nowMs + 100 * i, Fields(onRun.at("status"), id));
    }
    // The next free slot after the last frame. With frames 2 the frames come at 0, 100 and 200 ms
    // and then_line at 300; a close follows at 400, or at 300 if there is no then_line. Without a
    // close the peer just falls silent.
    std::int64_t after = p.nowMs + 100 * (frames + 1);
    if (onRun.contains("then_line")) {
      p.At(after, LineText(onRun["then_line"]) + "\n");
      after += 100;
    }
    if (onRun.value("then", "") == "close") p.CloseAt(after);
  }

  static MotionRequest MoveOf(const json &s) {
    return s.contains("move") ? Request(s["move"])
                              : MotionRequest{MotionKind::Run, 1, 800, 400, 5000};
  }

  static Outcome Of(const fqclient::CommandResult &r) { return {!r.accepted, r.reason}; }
  // Ended and Cancelled both count as not refused; only the reason tells them apart.
  static Outcome Of(const MotionResult &r) {
    return {r.outcome == MotionOutcome::Refused, r.reason};
  }

  // Returns an outcome for commands and motions, and nothing for actions that are expected to
  // throw. Errors are not caught here but pass to the test body, which compares them with the
  // scenario.
  std::optional<Outcome> Act(const json &s) {
    const std::string action = s.at("action");
    if (action == "frames") {
      const std::int64_t deadline = peer.nowMs + 2000;
      // ReadFrame returns empty once the deadline passes, so leaving the loop at all means that no
      // error was thrown.
      while (client.ReadFrame(deadline)) {
      }
      ADD_FAILURE() << "no error within 2000 ms";
    } else if (action == "status") {
      client.RequestStatus();
    } else if (action == "hello") {
      client.SayHello();
    } else if (action == "stop") {
      return Of(client.Stop());
    } else if (action == "release") {
      return Of(client.Release());
    } else if (action == "zero") {
      return Of(client.Zero());
    } else if (action == "start_then_stop") {
      client.StartMotion(MoveOf(s));
      const std::int64_t deadline = peer.nowMs + 2000;
      // LastStatus can be dereferenced because the test body has waited for a status frame before
      // calling Act. The loop reads until a frame shows motion or 2000 ms have passed; the STOP
      // goes out in either case.
      while (!client.LastStatus()->Moving() && client.ReadFrame(deadline)) {
      }
      return Of(client.Stop());
    } else {
      // Any action not named above ends up here as a move, a misspelt one included.
      return Of(client.Move(MoveOf(s)));
    }
    return std::nullopt;
  }

  // KEEP lines are left out because their number depends on timing. With RUN 1, KEEP 1, STOP 2
  // written, afterRun gives only STOP 2; otherwise RUN 1 and STOP 2.
  std::vector<std::string> Lines(bool afterRun) const {
    std::vector<std::string> lines;
    bool seen = !afterRun;
    for (const Written &w : peer.written) {
      if (seen && w.line.rfind("KEEP ", 0) != 0) lines.push_back(w.line);
      // Updated after the check above, so the first RUN line is itself left out while a later one
      // is listed.
      seen = seen || w.line.rfind("RUN ", 0) == 0;
    }
    return lines;
  }

  // Also false when no STOP was written at all, so it says nothing about whether one was sent.
  bool KeptAfterStop() const {
    bool stopped = false;
    for (const Written &w : peer.written) {
      if (stopped && w.line.rfind("KEEP ", 0) == 0) return true;
      stopped = stopped || w.line.rfind("STOP ", 0) == 0;
    }
    return false;
  }

  ScriptedPeer peer;
  fqclient::Client client{peer, peer};
  std::set<std::string> answered; // words whose first line has been answered
  std::uint32_t runId = 0;
};

// Any other name, including the empty default, means Status.
fqclient::TimeoutError::Kind KindNamed(const std::string &name) {
  if (name == "hello") return fqclient::TimeoutError::Kind::Hello;
  if (name == "answer") return fqclient::TimeoutError::Kind::Answer;
  return fqclient::TimeoutError::Kind::Status;
}

TEST_P(WithAPeer, AsEveryClientMust) {
  const json &s = GetParam().data;
  const json &expect = s.at("expect");
  // Stays empty when the scenario expects a result, so any client error then fails its comparison
  // below.
  const std::string error = expect.value("error", "");
  Play(s);
  client.WaitStatus(); // as a host opening the port: the first status frame
  // Taken after the first status frame, so the times checked below cover the action alone.
  const std::int64_t started = peer.nowMs;
  try {
    const std::optional<Outcome> outcome = Act(s);
    // Reached only if Act didn't throw. A scenario that expects an error has no "result" and fails
    // here, and the assertion leaves the test without the checks at the end.
    ASSERT_TRUE(expect.contains("result")) << "no error";
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->refused, expect["result"].at("refused").get<bool>());
    EXPECT_EQ(outcome->reason, expect["result"].at("reason").get<std::string>());
  } catch (const fqclient::ProtocolError &e) {
    EXPECT_EQ(error, "protocol") << e.what();
    if (expect.contains("line")) {
      EXPECT_EQ(e.line(), expect["line"].get<std::string>());
    }
    if (expect.contains("line_status")) {
      // The peer put the id of the RUN line into this frame, so the same id has to be filled in
      // for the text to match.
      std::string frame = scenario::ExpectedStatus(Fields(expect["line_status"], runId));
      frame.pop_back(); // its line feed
      EXPECT_EQ(e.line(), frame);
    }
  } catch (const fqclient::TimeoutError &e) {
    EXPECT_EQ(error, "timeout") << e.what();
    EXPECT_EQ(e.kind(), KindNamed(expect.value("kind", "")));
    EXPECT_EQ(e.boundMs(), expect.value("bound_ms", 0));
    EXPECT_GE(peer.nowMs - started, e.boundMs());
  } catch (const fqclient::TransportError &e) {
    EXPECT_EQ(error, "connection") << e.what();
  } catch (const fqclient::Error &e) {
    EXPECT_EQ(error, "no_fresh_id") << e.what();
    EXPECT_NE(std::string(e.what()).find("no fresh id"), std::string::npos) << e.what();
  }
  // Checked after a result and after an error alike; the default of 0 always holds.
  EXPECT_GE(peer.nowMs - started, expect.value("at_least_ms", 0));
  if (expect.contains("lines_after_run")) {
    EXPECT_EQ(Lines(true), expect["lines_after_run"].get<std::vector<std::string>>());
  }
  if (expect.contains("lines")) {
    EXPECT_EQ(Lines(false), expect["lines"].get<std::vector<std::string>>());
  }
  if (expect.value("kept_until_stop", false)) {
    EXPECT_FALSE(KeptAfterStop());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WithAPeer, testing::ValuesIn(Section(All().at("peer"))),
                         testsupport::CaseName<Scenario>);
INSTANTIATE_TEST_SUITE_P(Commands, WithAPeer, testing::ValuesIn(Section(All().at("commands"))),
                         testsupport::CaseName<Scenario>);

// ---- Planning a goto ----

TEST(Planning, TimesAndBudgetsAsEveryClientComputesThem) {
  const json planning = All().at("planning");
  // Each row holds the two arguments and then the expected value; streaming the row shows which
  // one failed.
  for (const json &c : planning.at("time_us")) {
    EXPECT_EQ(fqclient::MotionTimeUs(c[0], c[1]), c[2].get<std::int64_t>()) << c;
  }
  for (const json &c : planning.at("budget_ms")) {
    EXPECT_EQ(fqclient::TimeBudgetMs(c[0], c[1]), c[2].get<std::int64_t>()) << c;
  }
}

class PlanningGoto : public testing::TestWithParam<Scenario> {};

TEST_P(PlanningGoto, AsEveryClientPlansIt) {
  const json &c = GetParam().data;
  const std::optional<std::int64_t> budgetMs =
      c.contains("ms") ? std::optional(c["ms"].get<std::int64_t>()) : std::nullopt;
  // A lambda, so that EXPECT_THROW can wrap the call in the refused case while the other case uses
  // its result.
  const auto plan = [&c, budgetMs] {
    return fqclient::PlanGoto(c.at("position"), c.at("limit"), c.at("target"),
                              {c.at("rate").get<std::int64_t>(), budgetMs});
  };
  if (c.value("refused", false)) {
    EXPECT_THROW(plan(), fqclient::PlanRefused);
    return;
  }
  std::vector<std::int64_t> steps;
  // The range is a data member of the temporary plan, which keeps that plan alive for the whole
  // loop. An accessor returning a reference would not do so before C++23.
  for (const MotionRequest &r : plan().motions) {
    steps.push_back(r.steps);
    EXPECT_EQ(r.direction, c.at("direction").get<std::int64_t>());
    EXPECT_EQ(r.rateHz, c.at("rate").get<std::int64_t>());
  }
  // Compares the number of motions and their order as well as their lengths; the time budgets are
  // not compared here.
  EXPECT_EQ(steps, c.at("steps").get<std::vector<std::int64_t>>());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PlanningGoto,
                         testing::ValuesIn(Section(All().at("planning").at("goto"))),
                         testsupport::CaseName<Scenario>);

// ---- Frames read or refused ----

class FrameAccepted : public testing::TestWithParam<Scenario> {};

TEST_P(FrameAccepted, AsTheValuesTheControllerSent) {
  const json &c = GetParam().data;
  const fqclient::Frame frame = fqclient::ParseFrame(c.at("line").get<std::string>());
  // A hello frame is checked by its firmware text alone. In the status case below, fields the
  // entry doesn't name must have their defaults after reset.
  if (c.contains("hello")) {
    ASSERT_TRUE(std::holds_alternative<fqclient::Hello>(frame));
    EXPECT_EQ(std::get<fqclient::Hello>(frame).firmware, c["hello"].get<std::string>());
    return;
  }
  ASSERT_TRUE(std::holds_alternative<fqclient::Status>(frame));
  EXPECT_EQ(scenario::ExpectedStatus(FieldsOf(std::get<fqclient::Status>(frame))),
            scenario::ExpectedStatus(Fields(c.at("status"))));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FrameAccepted,
                         testing::ValuesIn(Section(Table("frames.json").at("accepted"))),
                         testsupport::CaseName<Scenario>);

class FrameRefused : public testing::TestWithParam<Scenario> {};

TEST_P(FrameRefused, WithTheLineAsReceived) {
  const std::string line = GetParam().data.at("line");
  try {
    fqclient::ParseFrame(line);
    ADD_FAILURE() << "accepted: " << line;
  } catch (const fqclient::ProtocolError &e) {
    // The error has to carry the input unchanged. An exception of another type is not caught here
    // and fails the test.
    EXPECT_EQ(e.line(), line);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FrameRefused,
                         testing::ValuesIn(Section(Table("frames.json").at("refused"))),
                         testsupport::CaseName<Scenario>);

} // namespace
