// The C++ client's protocol constants against the one file of protocol facts
// (tests/scenarios/protocol_facts.json), which the Python package's tests read too: a fact
// changed on one side and not on the other fails here or there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "frames.h"
#include "planning.h"
#include "text.h"

namespace {

using nlohmann::json;

// Parses a JSON document of protocol facts and holds the client's constants, line writers and name
// lookups against it. Each test calls Facts(), which reads the file afresh, so the tests share no
// state and can run in any order. Ranges and tables are first rebuilt as JSON and compared whole,
// so an added, dropped or reordered array entry fails just as a changed value does. A key absent
// from the document makes at() throw, which fails the test that asked for it.
json Facts() {
  std::ifstream file(FQ_PROTOCOL_FACTS);
  return json::parse(file);
}

// The low end comes first: JSON arrays compare in order, so a swapped pair in the facts would not
// match.
json Pair(const fqclient::Range &range) {
  return json::array({range.low, range.high});
}

TEST(ProtocolFacts, RangesAndIds) {
  // Held in a local because ranges below is a reference into it; a reference into the temporary
  // Facts() returns would dangle.
  const json facts = Facts();
  const json &ranges = facts.at("ranges");
  // The lowest id is a literal here; only the highest comes from a client constant.
  EXPECT_EQ(ranges.at("id"), json::array({1, fqclient::kMaxId}));
  EXPECT_EQ(ranges.at("run_rate_hz"), Pair(fqclient::kRunRateHz));
  EXPECT_EQ(ranges.at("load_rate_hz"), Pair(fqclient::kLoadRateHz));
  EXPECT_EQ(ranges.at("steps"), Pair(fqclient::kSteps));
  EXPECT_EQ(ranges.at("budget_ms"), Pair(fqclient::kDurationMs));
  EXPECT_EQ(ranges.at("limit_steps"), Pair(fqclient::kLimitSteps));
  // Only the directions named are accepted.
  for (std::int64_t direction = -2; direction <= 2; ++direction) {
    const json &directions = facts.at("directions");
    // The parser stores 1 as unsigned while json(direction) is signed; the library compares
    // integers by value, so they still match.
    const bool named =
        std::find(directions.begin(), directions.end(), json(direction)) != directions.end();
    // Only the direction varies, so the accepted directions show that the other values are not
    // what causes a refusal.
    const fqclient::MotionRequest request{fqclient::MotionKind::Run, direction, 800, 400, 5000};
    if (named) {
      EXPECT_NO_THROW(fqclient::ValidateMotion(request)) << direction;
    } else {
      EXPECT_THROW(fqclient::ValidateMotion(request), fqclient::ArgumentError) << direction;
    }
  }
  EXPECT_EQ(facts.at("protocol"), fqclient::kProtocolVersion);
  EXPECT_EQ(facts.at("longest_line_chars"), fqclient::kLongestLineChars);
  EXPECT_EQ(facts.at("longest_frame_bytes"), fqclient::kLongestFrameBytes);
}

// Each line the client writes has the word and the number of values the file names.
TEST(ProtocolFacts, CommandLinesTakeTheirValues) {
  // Copied out, not referenced, since the parsed document is gone at the end of this statement.
  const json commands = Facts().at("commands");
  const fqclient::MotionRequest run{fqclient::MotionKind::Run, 1, 800, 400, 5000};
  const fqclient::MotionRequest load{fqclient::MotionKind::Load, 1, 50, 400, 5000};
  const std::vector<std::string> lines = {
      "HELLO",
      "STATUS",
      fqclient::KeepLine(7),
      fqclient::IdLine("STOP", 7),
      fqclient::MotionLine(7, run),
      fqclient::MotionLine(7, load),
      fqclient::IdLine("RELEASE", 7),
      fqclient::IdLine("ZERO", 7),
      fqclient::LimitLine(7, 150),
  };
  json written = json::object();
  for (const std::string &line : lines) {
    const std::vector<std::string> words = fqclient::Words(line);
    // The first word is the key and the rest are counted, so "HELLO" gives 0. Two lines with the
    // same first word would overwrite each other.
    written[words.front()] = words.size() - 1;
  }
  json named = json::object();
  // Only the number of values is compared, not their names; objects compare by key, so the order
  // of commands in the file is free.
  for (const auto &[word, values] : commands.items())
    named[word] = values.size();
  EXPECT_EQ(written, named);
}

TEST(ProtocolFacts, ReasonWordsAndTheirMeanings) {
  // Starts as an empty array, not null, so that push_back appends each brace list as one object.
  json words = json::array();
  for (const fqclient::ReasonWord &r : fqclient::kReasonWords) {
    words.push_back({{"word", r.word}, {"meaning", r.meaning}});
    EXPECT_EQ(fqclient::ReasonMeaning(r.word), r.meaning);
  }
  EXPECT_EQ(words, Facts().at("reasons"));
}

TEST(ProtocolFacts, ModesInTheOrderOfTheirValues) {
  using fqclient::Mode;
  json modes = json::array();
  // Listed by hand: a new mode has to be added here as well as in the facts.
  for (const Mode mode : {Mode::Released, Mode::Hold, Mode::Jog, Mode::Load}) {
    // Moving() belongs to Status, so each mode is put into an otherwise default one to ask it.
    fqclient::Status s;
    s.mode = mode;
    modes.push_back({{"name", fqclient::ModeName(mode)},
                     {"meaning", fqclient::ModeMeaning(mode)},
                     {"moving", s.Moving()}});
    EXPECT_EQ(fqclient::ModeFromName(fqclient::ModeName(mode)), mode);
  }
  EXPECT_EQ(modes, Facts().at("modes"));
}

TEST(ProtocolFacts, FrameKeysInOrder) {
  const json facts = Facts();
  EXPECT_EQ(json(fqclient::kStatusKeys), facts.at("status_keys"));
  EXPECT_EQ(json(fqclient::kHelloKeys), facts.at("hello_keys"));
}

TEST(ProtocolFacts, BoundsAndTheLease) {
  const json bounds = Facts().at("bounds_ms");
  EXPECT_EQ(bounds.at("status"), fqclient::kStatusBoundMs);
  // One constant serves both bounds, so the file cannot change "status" or "answer" alone.
  EXPECT_EQ(bounds.at("answer"), fqclient::kStatusBoundMs);
  EXPECT_EQ(bounds.at("hello"), fqclient::kHelloBoundMs);
  EXPECT_EQ(bounds.at("lease"), fqclient::kLeaseMs);
  EXPECT_EQ(bounds.at("keep_every"), fqclient::kKeepEveryMs);
  EXPECT_EQ(bounds.at("end_margin"), fqclient::kEndMarginMs);
}

TEST(ProtocolFacts, MotionPacingAndPlanning) {
  const json facts = Facts();
  const json &motion = facts.at("motion");
  EXPECT_EQ(motion.at("first_pulse_us"), fqclient::kFirstPulseUs);
  EXPECT_EQ(motion.at("ramp_start_hz"), fqclient::kRampStartHz);
  EXPECT_EQ(motion.at("ramp_hz_per_ms"), fqclient::kRampHzPerMs);
  EXPECT_EQ(motion.at("pulse_high_us"), fqclient::kPulseHighUs);
  const json &planning = facts.at("planning");
  EXPECT_EQ(planning.at("budget_margin_percent"), fqclient::kBudgetMarginPercent);
  EXPECT_EQ(planning.at("budget_margin_ms"), fqclient::kBudgetMarginMs);
  // The default rate is read from a default-constructed MoveSettings, the value a caller gets by
  // setting nothing.
  EXPECT_EQ(planning.at("default_rate_hz"), fqclient::MoveSettings{}.rateHz);
}

} // namespace
