// Walking a plan, by the table every client reads (tests/scenarios/split_moves.json): each
// walk against a scripted controller that ends each motion as the table says, through the
// blocking walker and the polled one alike, on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "errors.h"
#include "json_table.h"
#include "plan_walk.h"
#include "planning.h"
#include "scenario.h"

namespace {

using clienttest::LinesStarting;
using clienttest::ScriptedPeer;
using nlohmann::json;
using scenario::StatusFields;

constexpr std::int64_t kRunsForMs = 100; // each motion runs this long before its end word
// Virtual time at which the repeated states stop; the polling loops give up here too, so a walk
// that never ends fails its test instead of hanging.
constexpr std::int64_t kHorizonMs = 60000;

using testsupport::CaseName;
using Walk = clienttest::NamedCase;

std::vector<Walk> Section(const char *key) {
  return clienttest::NamedCases(FQ_SPLIT_MOVES, key);
}

// Splits at single spaces, so two spaces in a row give an empty word and an empty line gives no
// words. The min turns find's npos into the line's end, which puts `at` past the end and stops the
// loop after the last word.
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The controller of the table: its state sent every 100 ms, the k-th RUN line answered by
// the k-th entry of `ends`.
class TableController {
 public:
  // The peer's reply hook keeps `this`, so the controller must stay where it was built for as long
  // as the peer may call it.
  TableController(ScriptedPeer &peer, const json &from, json ends)
      : peer_(peer), ends_(std::move(ends)) {
    state_ = {.mode = "HOLD",
              .position = from.at("position").get<std::int32_t>(),
              .limit = from.at("limit").get<std::int32_t>(),
              .reason = "STOPPED"};
    Show(0);
    peer_.reply = [this](ScriptedPeer &, const std::string &line) { OnLine(line); };
  }

  // Raised by an entry with "cancel": true. The client under test holds its address, which is why
  // it is public.
  std::atomic<bool> cancel{false};

 private:
  // From `at` on, the controller shows this state, now and every 100 ms.
  void Show(std::int64_t at) {
    // What was scheduled from `at` on goes first, so a later call replaces the tail of an earlier
    // one. For a RUN at 200, Start shows the motion from 200 and End then takes over from 300.
    peer_.DropFrom(at);
    peer_.StatusAt(at, state_);
    peer_.StatusEvery(at + 100, 100, kHorizonMs, state_);
  }

  // Words are read by place: RUN has the id, direction, rate and steps at 1 to 4, STOP its own id
  // at 1. A RUN past the end of `ends_` gets no answer.
  void OnLine(const std::string &line) {
    const std::vector<std::string> w = Words(line);
    const std::int64_t now = peer_.nowMs;
    if (w[0] == "STATUS") Show(now + 1);
    if (w[0] == "RUN" && runs_ < ends_.size()) Start(w, ends_.at(runs_++), now);
    // Start ends a motion with an end word before it returns, so a STOP finds one running just in
    // the cancel case. That motion has then covered half its steps, and the STOP's id becomes the
    // last one.
    if (w[0] == "STOP" && running_) {
      Move(steps_ / 2);
      End(static_cast<std::uint32_t>(std::stoul(w[1])), "STOPPED", now);
    }
  }

  // A word ends the motion 100 ms after its start; a refusal answers at once.
  void Start(const std::vector<std::string> &w, const json &end, std::int64_t now) {
    const auto id = static_cast<std::uint32_t>(std::stoul(w[1]));
    direction_ = std::stoi(w[2]);
    steps_ = std::stoi(w[4]);
    // An entry is either a bare end word or an object that may hold "word", "refused", "off" and
    // "cancel".
    const std::string word = end.is_string() ? end.get<std::string>() : end.value("word", "");
    const std::string refused =
        word == "BUSY_OR_BUTTON" ? word : (end.is_object() ? end.value("refused", "") : "");
    // A refused RUN still uses up its id: `last` and the reason change, while mode, position and
    // motion stay as they were.
    if (!refused.empty()) {
      state_.last = id;
      state_.reason = refused;
      Show(now);
      return;
    }
    running_ = true;
    // The right side is built in full before the assignment, so position and limit are still the
    // old ones here.
    state_ = {.mode = "JOG",
              .position = state_.position,
              .limit = state_.limit,
              .rate = static_cast<std::uint32_t>(std::stoul(w[3])),
              .current = 25,
              .remaining = static_cast<std::uint32_t>(steps_),
              .motion = id,
              .last = id,
              .reason = "STARTED"};
    Show(now);
    // No end is scheduled: the motion stays running until the client, seeing the flag, sends STOP.
    if (end.is_object() && end.value("cancel", false)) {
      cancel = true;
      return;
    }
    const int off = end.is_object() ? end.value("off", 0) : 0;
    // PULSE_LIMIT covers the whole motion, give or take "off": 50 steps with an off of -3 move 47
    // and leave 3. Other words stop it halfway, rounded down: 25 steps move 12 and leave 13.
    Move(word == "PULSE_LIMIT" ? steps_ + off : steps_ / 2);
    const bool raises = word == "BUTTON_STOP" || word == "STOPPED"; // a press, another's STOP
    End(raises ? id + 1 : id, word, now + kRunsForMs);
  }

  void Move(std::int32_t steps) {
    state_.position += direction_ * steps;
    state_.remaining = static_cast<std::uint32_t>(std::max(0, steps_ - steps));
  }

  // Call Move first, since the position and remaining steps it leaves are what gets shown. The max
  // keeps `last` from going back to a lower id.
  void End(std::uint32_t last, const std::string &word, std::int64_t at) {
    running_ = false;
    state_.mode = word == "RELEASED" ? "RELEASED" : "HOLD";
    state_.rate = state_.current = state_.motion = 0;
    state_.last = std::max(state_.last, last);
    state_.reason = word;
    Show(at);
  }

  ScriptedPeer &peer_;
  json ends_;
  StatusFields state_;
  std::size_t runs_ = 0; // RUN lines answered
  bool running_ = false;
  int direction_ = 1;
  std::int32_t steps_ = 0;
};

const json &From() {
  static const json from = clienttest::ReadJson(FQ_SPLIT_MOVES).at("from");
  return from;
}

// "ms" is optional; without it the plan gets no time budget. The target stays 64 bits wide so that
// a far one reaches PlanGoto uncut.
fqclient::MovePlan PlanOf(const json &from, std::int64_t target) {
  std::optional<std::int64_t> budgetMs;
  if (from.contains("ms")) budgetMs = from.at("ms").get<std::int64_t>();
  return fqclient::PlanGoto(from.at("position"), from.at("limit"), target,
                            {from.at("rate").get<std::int64_t>(), budgetMs});
}

// Member order matters: the controller and client are built on the peer, and the client, which
// points at the controller's cancel flag, is destroyed before both.
class PlanWalks : public testing::TestWithParam<Walk> {
 protected:
  void SetUp() override {
    client.SetCancelFlag(&controller.cancel);
    plan = PlanOf(From(), GetParam().data.at("target").get<std::int64_t>());
  }

  // Shared by the blocking and the polled walk, so both are held to the same row. "motions" counts
  // RUN lines written, refused ones included; a null "reason" means the walk has no last motion
  // result.
  void Expect(const fqclient::WalkResult &r) {
    const json &e = GetParam().data.at("expect");
    EXPECT_EQ(fqclient::OutcomeName(r.outcome), e.at("outcome").get<std::string>());
    EXPECT_EQ(LinesStarting(peer.written, "RUN ").size(), e.at("motions").get<std::size_t>());
    if (e.contains("started")) {
      EXPECT_EQ(r.started, e.at("started").get<std::size_t>());
    }
    EXPECT_EQ(r.position, e.at("position").get<std::int32_t>());
    EXPECT_EQ(r.position == plan.to, e.at("reached").get<bool>());
    EXPECT_EQ(r.outcome == fqclient::WalkOutcome::Refused, e.value("refused", false));
    if (e.at("reason").is_null()) {
      EXPECT_FALSE(r.last.has_value());
    } else {
      ASSERT_TRUE(r.last.has_value());
      EXPECT_EQ(r.last->reason, e.at("reason").get<std::string>());
    }
  }

  ScriptedPeer peer;
  TableController controller{peer, From(), GetParam().data.at("ends")};
  fqclient::Client client{peer, peer};
  fqclient::MovePlan plan;
};

// Every walk plans from the same place; the file says how.
TEST(SplitMoves, PlanAsTheFileSays) {
  std::vector<std::int64_t> steps;
  for (const fqclient::MotionRequest &m : PlanOf(From(), 700).motions)
    steps.push_back(m.steps);
  EXPECT_EQ(steps, From().at("plan").get<std::vector<std::int64_t>>());
}

TEST_P(PlanWalks, BlockingWalkEndsAsTheTableSays) {
  std::vector<std::size_t> starting;
  std::vector<std::string> ended;
  const fqclient::WalkEvents events{
      [&](std::size_t i, const fqclient::MotionRequest &) { starting.push_back(i); },
      [&](std::size_t, const fqclient::MotionResult &r) { ended.push_back(r.reason); }};
  const fqclient::WalkResult r = fqclient::WalkPlan(client, plan, events);
  Expect(r);
  // Each motion counted as started must have had one call of each event, so none is left without
  // its end.
  EXPECT_EQ(starting.size(), r.started);
  EXPECT_EQ(ended.size(), r.started);
}

TEST_P(PlanWalks, PolledWalkEndsAsTheTableSays) {
  fqclient::PlanWalker walker(client, plan);
  walker.Start();
  // Each turn reads for up to 50 ms of virtual time, then lets the walker act on what the client
  // has learned.
  while (walker.Active() && peer.nowMs < kHorizonMs) {
    client.ReadFrame(peer.nowMs + 50);
    walker.Continue();
  }
  // Must stop the test here, as Result is dereferenced next.
  ASSERT_FALSE(walker.Active());
  Expect(*walker.Result());
}

INSTANTIATE_TEST_SUITE_P(Walks, PlanWalks, testing::ValuesIn(Section("walks")), CaseName<Walk>);
INSTANTIATE_TEST_SUITE_P(MoreWalks, PlanWalks, testing::ValuesIn(Section("more_walks")),
                         CaseName<Walk>);

class RefusedPlans : public testing::TestWithParam<Walk> {};

// A state the controller cannot report gives no plan at all, however far the target.
TEST_P(RefusedPlans, AreNotBuilt) {
  // Here the row itself is the starting state, unlike the walks, which share From().
  EXPECT_THROW(PlanOf(GetParam().data, GetParam().data.at("target").get<std::int64_t>()),
               fqclient::PlanRefused);
}

INSTANTIATE_TEST_SUITE_P(Plans, RefusedPlans, testing::ValuesIn(Section("refused_plans")),
                         CaseName<Walk>);

// A walk whose motion the client drops (the controller fell silent) ends abandoned, with the
// client's error thrown to the caller of the call that saw it, and nothing more is sent.
TEST(PlanWalker, EndsAbandonedWhenTheClientDropsItsMotion) {
  ScriptedPeer peer;
  fqclient::Client client{peer, peer};
  // With an end time of 0 the idle state does not repeat, so after the one answer to RUN the
  // controller is silent.
  peer.StatusEvery(0, 100, 0, {.mode = "HOLD", .reason = "STOPPED"});
  peer.reply = [](ScriptedPeer &p, const std::string &line) {
    if (line.rfind("RUN ", 0) == 0) {
      p.StatusAt(p.nowMs + 5, {.mode = "JOG",
                               .rate = 800,
                               .current = 25,
                               .remaining = 50,
                               .motion = 1,
                               .last = 1,
                               .reason = "STARTED"});
    }
  };
  fqclient::PlanWalker walker(client, fqclient::PlanGoto(0, 2000, 150, {800, 500}));
  walker.Start();
  // Either call may throw. If neither does, the loop runs out at the horizon and the expectation
  // fails.
  EXPECT_THROW(
      while (peer.nowMs < kHorizonMs) {
        client.ReadFrame(peer.nowMs + 50);
        walker.Continue();
      },
      fqclient::TimeoutError);
  // When ReadFrame threw, the loop's Continue was skipped; this call lets the walker find its
  // motion gone, and must not throw again.
  walker.Continue();
  ASSERT_FALSE(walker.Active());
  EXPECT_EQ(walker.Result()->outcome, fqclient::WalkOutcome::Abandoned);
  EXPECT_EQ(LinesStarting(peer.written, "RUN ").size(), 1U);
}

} // namespace
