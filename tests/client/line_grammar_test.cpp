// The client's reading of typed lines against the controller itself: each line of the table
// every client reads (tests/scenarios/typed_lines.json) goes to the firmware on the virtual
// board in the state the table names; what the firmware does must be what the table says,
// and what the client foresees from the frame before must be the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"
#include "frames.h"
#include "json_table.h"
#include "line_grammar.h"
#include "scenario.h"
#include "view.h"
#include "virtual_board.h"

namespace {

using nlohmann::json;
using testsupport::CaseName;
using testsupport::PrintTo;

using TypedLine = clienttest::NamedCase;

json Table() {
  return clienttest::ReadJson(FQ_TYPED_LINES);
}

// The table writes each byte as one character (U+0000..U+00FF); JSON hands them over as UTF-8.
std::string Bytes(const std::string &utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else {
      const auto next = static_cast<unsigned char>(utf8.at(++i));
      bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
    }
  }
  return bytes;
}

bool Moving(const ControllerView &v) {
  return v.motorMode == 2 || v.motorMode == 3;
}

class TypedLines : public testing::TestWithParam<TypedLine> {
 protected:
  // Boots and sends the state's lines, each until its word shows; returns the frame that
  // completes next, so that the line goes out with the transmitter idle.
  std::string EnterState() {
    vb::Boot();
    const json table = Table();
    for (const json &step : table.at("states").at(GetParam().data.at("state").get<std::string>())) {
      scenario::SendLine(step.at("send").get<std::string>());
      const std::string word = "\"reason\":\"" + step.at("until").get<std::string>() + "\"";
      EXPECT_NE(scenario::NextFrameContaining(word, 2000), "") << step.dump();
    }
    scenario::SkipSentFrames();
    return scenario::NextFrame(200);
  }
};

TEST_P(TypedLines, FirmwareAndPredictionAgreeWithTheTable) {
  const json &c = GetParam().data;
  const std::string bytes = Bytes(c.at("line").get<std::string>());
  const std::string before = EnterState();
  ASSERT_NE(before, "");
  const fqclient::Status state =
      std::get<fqclient::Status>(fqclient::ParseFrame(before.substr(0, before.size() - 1)));
  const ControllerView was = vb::View();
  const std::size_t framesBefore = scenario::SentFrames().size();

  vb::Send(bytes + "\n");
  vb::RunForMs(40); // the line (at most 9 ms) and a frame it asks for (at most 21 ms), not the
                    // periodic frame, which is owed 100 ms after the one before
  const ControllerView now = vb::View();

  const std::string word = c.at("word").get<std::string>();
  EXPECT_EQ(std::string(now.stopReason), word.empty() ? std::string(was.stopReason) : word);
  EXPECT_EQ(scenario::SentFrames().size() > framesBefore, c.at("frame").get<bool>());
  EXPECT_EQ(Moving(was) && !Moving(now), c.at("ends_motion").get<bool>());
  if (Moving(was) && !c.at("ends_motion").get<bool>()) {
    EXPECT_TRUE(Moving(now));
  }

  const fqclient::LineVerdict verdict = fqclient::JudgeLine(bytes, state);
  EXPECT_EQ(verdict.word, word);
  EXPECT_EQ(verdict.refusal, c.at("refusal").get<bool>());
  EXPECT_EQ(verdict.frame, c.at("frame").get<bool>());
  EXPECT_EQ(verdict.endsMotion, c.at("ends_motion").get<bool>());
  EXPECT_EQ(verdict.cause.empty(), !verdict.refusal) << verdict.cause;
}

INSTANTIATE_TEST_SUITE_P(Table, TypedLines,
                         testing::ValuesIn(clienttest::NamedCases(FQ_TYPED_LINES, "lines")),
                         CaseName<TypedLine>);

struct MotionCase {
  const char *name;
  const char *line;
  bool motion;      // read as a start request
  std::uint32_t id; // its id, if so
  std::int64_t direction;
};

class MotionLines : public testing::TestWithParam<MotionCase> {};

// A typed line counts as a start only if the controller would pass it to the motion: its
// receiver, its word and number rules, its ranges.
TEST_P(MotionLines, ReadAsTheControllerReadsThem) {
  const MotionCase &c = GetParam();
  const std::optional<fqclient::TypedMotion> typed = fqclient::ReadMotionLine(c.line);
  ASSERT_EQ(typed.has_value(), c.motion);
  if (!typed) return;
  EXPECT_EQ(typed->id, c.id);
  EXPECT_EQ(typed->request.direction, c.direction);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, MotionLines,
    testing::Values(MotionCase{"Run", "RUN 5 1 800 400 5000", true, 5, 1},
                    MotionCase{"Spaces", "  RUN 5  +1 800 400 5000 ", true, 5, 1},
                    MotionCase{"LoadLeadingZeros", "LOAD 0012 -1 50 400 5000", true, 12, -1},
                    MotionCase{"Tab", "RUN\t5 1 800 400 5000", false, 0, 0},
                    MotionCase{"TooFewNumbers", "RUN 5 1 800 400", false, 0, 0},
                    MotionCase{"TooMany", "RUN 5 1 800 400 5000 1", false, 0, 0},
                    MotionCase{"LowerCase", "run 5 1 800 400 5000", false, 0, 0},
                    MotionCase{"IdZero", "RUN 0 1 800 400 5000", false, 0, 0},
                    MotionCase{"RateAbove", "RUN 5 1 2001 400 5000", false, 0, 0},
                    MotionCase{"LoadRateAbove", "LOAD 5 1 51 400 5000", false, 0, 0},
                    MotionCase{"Exponent", "RUN 5 1 800 400 5e3", false, 0, 0},
                    MotionCase{"IdPastTheWire", "RUN 2147483648 1 800 400 5000", false, 0, 0}),
    CaseName<MotionCase>);

// The ids a line uses up or raises "last" with; a renewal and a refused line use none.
TEST(LineIds, AsTheControllerCountsThem) {
  EXPECT_EQ(fqclient::ReadLineId("STOP 12"), 12U);
  EXPECT_EQ(fqclient::ReadLineId("LIMIT 13 150"), 13U);
  EXPECT_EQ(fqclient::ReadLineId("RUN 14 1 800 400 5000"), 14U);
  EXPECT_EQ(fqclient::ReadLineId("KEEP 14"), std::nullopt);
  EXPECT_EQ(fqclient::ReadLineId("STOP -3"), std::nullopt);
  EXPECT_EQ(fqclient::ReadLineId("STOP\t15"), std::nullopt);
  EXPECT_EQ(fqclient::ReadLineId("HELLO"), std::nullopt);
}

} // namespace
