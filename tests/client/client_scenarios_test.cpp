// The scenarios every client of the controller must pass, read from the data file the Python
// package's tests read too (tests/scenarios/client_scenarios.json): against the real firmware
// on the virtual board, against a scripted peer for what a real controller never does, and
// the planning of a goto.
// All on virtual time.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "commands.h"
#include "errors.h"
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

// One scenario of the file; shown by its name alone.
struct Scenario {
  std::string name;
  json data;
};

json All() {
  std::ifstream file(FQ_CLIENT_SCENARIOS);
  return json::parse(file);
}

std::vector<Scenario> Section(const json &all) {
  std::vector<Scenario> scenarios;
  for (const json &s : all) {
    scenarios.push_back({s.at("name").get<std::string>(), s});
  }
  return scenarios;
}

// The named fields of a status frame over the defaults after reset; "id" stands for id.
scenario::StatusFields Fields(const json &named, std::uint32_t id = 0) {
  scenario::StatusFields f;
  const auto number = [&](const char *key, auto &into) {
    if (!named.contains(key)) return;
    using Value = std::remove_reference_t<decltype(into)>;
    const json &v = named.at(key);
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

MotionRequest Request(const json &move) {
  return {MotionKind::Run, move.at("direction").get<std::int64_t>(),
          move.at("rate").get<std::int64_t>(), move.at("steps").get<std::int64_t>(),
          move.at("ms").get<std::int64_t>()};
}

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
    vb::SetButton(0);
    vb::RunForMs(100);
    vb::SetButton(1);
    vb::RunForMs(100);
  }
};

void ExpectEnd(const json &expect, const MotionResult &result) {
  const scenario::StatusFields shown = FieldsOf(result.status);
  if (expect.at("end_exact").get<bool>()) {
    EXPECT_EQ(scenario::ExpectedStatus(shown), scenario::ExpectedStatus(Fields(expect["end"])));
    return;
  }
  scenario::StatusFields wanted = shown;
  for (const auto &[key, value] : expect.at("end").items()) {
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
  options.buttonLevel = s.value("button_held", false) ? 0 : 1;
  vb::Boot(options);
  BoardLink link;
  fqclient::Client client{link, link.clock};

  for (const json &step : s.value("setup", json::array())) {
    if (step.contains("limit")) {
      ASSERT_TRUE(client.Limit(step.at("limit").get<std::int64_t>()).accepted);
    } else {
      ASSERT_EQ(client.Move(Request(step.at("move"))).reason, step.at("reason"));
    }
  }
  const std::set<int> presses = s.value("press_before_start", std::set<int>{});
  const bool dropKeeps = s.value("drop_keeps", false);
  int starts = 0;
  link.beforeSend = [&](const std::string &line) {
    if (dropKeeps && line.rfind("KEEP ", 0) == 0) return false;
    if (line.rfind("RUN ", 0) == 0 && presses.count(++starts) != 0) PressAndLetGo();
    return true;
  };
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

class WithABadPeer : public testing::TestWithParam<Scenario> {
 protected:
  void Play(const json &s) {
    if (s.contains("idle")) {
      const json &idle = s["idle"];
      peer.StatusEvery(0, 100, idle.value("until", 10000), Fields(idle));
    }
    for (const json &line : s.value("lines", json::array())) {
      peer.At(line.at("at").get<std::int64_t>(), line.at("text").get<std::string>() + "\n");
    }
    if (s.contains("close_at")) peer.CloseAt(s["close_at"].get<std::int64_t>());
    if (s.contains("on_run")) Reply(s["on_run"]);
  }

  // The first RUN line is answered at once; the idle frames end there.
  void Reply(const json &onRun) {
    peer.reply = [this, onRun](ScriptedPeer &p, const std::string &line) {
      if (replied || line.rfind("RUN ", 0) != 0) return;
      replied = true;
      const std::uint32_t id = fqclient::ReadLineId(line).value_or(0);
      p.DropFrom(p.nowMs);
      const int frames = onRun.value("frames", 0);
      for (int i = 0; i <= frames; ++i) {
        p.StatusAt(p.nowMs + 100 * i, Fields(onRun.at("status"), id));
      }
      std::int64_t after = p.nowMs + 100 * (frames + 1);
      if (onRun.contains("then_line")) {
        p.At(after, onRun["then_line"].get<std::string>() + "\n");
        after += 100;
      }
      if (onRun.value("then", "") == "close") p.CloseAt(after);
    };
  }

  void Act(const std::string &action) {
    if (action == "frames") {
      const std::int64_t deadline = peer.nowMs + 2000;
      while (client.ReadFrame(deadline)) {
      }
      FAIL() << "no error within 2000 ms";
    } else if (action == "status") {
      client.RequestStatus();
    } else if (action == "hello") {
      client.SayHello();
    } else {
      client.Move({MotionKind::Run, 1, 800, 400, 5000});
    }
  }

  std::vector<std::string> LinesAfterRun() const {
    std::vector<std::string> after;
    bool seen = false;
    for (const Written &w : peer.written) {
      if (seen && w.line.rfind("KEEP ", 0) != 0) after.push_back(w.line);
      seen = seen || w.line.rfind("RUN ", 0) == 0;
    }
    return after;
  }

  ScriptedPeer peer;
  fqclient::Client client{peer, peer};
  bool replied = false;
};

fqclient::TimeoutError::Kind KindNamed(const std::string &name) {
  if (name == "hello") return fqclient::TimeoutError::Kind::Hello;
  if (name == "answer") return fqclient::TimeoutError::Kind::Answer;
  return fqclient::TimeoutError::Kind::Status;
}

TEST_P(WithABadPeer, FailsAsEveryClientMust) {
  const json &s = GetParam().data;
  const json &expect = s.at("expect");
  const std::string error = expect.at("error");
  Play(s);
  client.WaitStatus(); // as a host opening the port: the first status frame
  const std::int64_t started = peer.nowMs;
  try {
    Act(s.at("action"));
    ADD_FAILURE() << "no error";
  } catch (const fqclient::ProtocolError &e) {
    EXPECT_EQ(error, "protocol") << e.what();
    EXPECT_EQ(e.line(), expect.value("line", ""));
  } catch (const fqclient::TimeoutError &e) {
    EXPECT_EQ(error, "timeout") << e.what();
    EXPECT_EQ(e.kind(), KindNamed(expect.value("kind", "")));
    EXPECT_EQ(e.boundMs(), expect.value("bound_ms", 0));
    EXPECT_GE(peer.nowMs - started, e.boundMs());
  } catch (const fqclient::TransportError &e) {
    EXPECT_EQ(error, "connection") << e.what();
  }
  if (expect.contains("lines_after_run")) {
    EXPECT_EQ(LinesAfterRun(), expect["lines_after_run"].get<std::vector<std::string>>());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WithABadPeer, testing::ValuesIn(Section(All().at("peer"))),
                         testsupport::CaseName<Scenario>);

// ---- Planning a goto ----

TEST(Planning, TimesAndBudgetsAsEveryClientComputesThem) {
  const json planning = All().at("planning");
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
  const auto plan = [&c] {
    return fqclient::PlanGoto(c.at("position"), c.at("limit"), c.at("target"),
                              {c.at("rate").get<std::int64_t>(), std::nullopt});
  };
  if (c.value("refused", false)) {
    EXPECT_THROW(plan(), fqclient::PlanRefused);
    return;
  }
  std::vector<std::int64_t> steps;
  for (const MotionRequest &r : plan().motions) {
    steps.push_back(r.steps);
    EXPECT_EQ(r.direction, c.at("direction").get<std::int64_t>());
    EXPECT_EQ(r.rateHz, c.at("rate").get<std::int64_t>());
  }
  EXPECT_EQ(steps, c.at("steps").get<std::vector<std::int64_t>>());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PlanningGoto,
                         testing::ValuesIn(Section(All().at("planning").at("goto"))),
                         testsupport::CaseName<Scenario>);

} // namespace
