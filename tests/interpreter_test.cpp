// Command lines through the real serial path: the command table, numbers, ids and the lease.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host_link.h"

namespace {

using hostlink::ExpectOutcome;
using hostlink::Frame;
using hostlink::Outcome;

// The largest id the controller accepts; one more, 2147483648, is a bad command.
constexpr std::uint32_t kMaxId = 2147483647U;

// A line sent first to bring the controller into a known state, with the reason it must give.
struct Step {
  std::string line;
  // Checked in Prepare, so a row cannot pass from a starting state it did not reach.
  std::string reason;
};

// Starting points named after what the rows need.
const std::vector<Step> kFresh = {};
// With last 10 the rows can tell the order of checks apart. "RUN 5 1 2001 400 5000" is
// BAD_COMMAND, because RUN's ranges are checked before the id, while "LIMIT 3 20001" is STALE_ID,
// because LIMIT's range comes after it. STOP skips the id test: STOP 3 stops and leaves last at
// 10, STOP 12 raises it to 12.
const std::vector<Step> kLast10 = {{"RELEASE 10", "RELEASED"}};             // released, last 10
// While this motion runs, a stale line leaves it in JOG but a bad one stops it to HOLD: ZERO 5
// against ZERO 12, which is fresh but not allowed while moving. The refused RUN 11 still consumes
// its id, so last becomes 11 and motion stays 10.
const std::vector<Step> kMoving10 = {{"RUN 10 1 800 400 5000", "STARTED"}}; // motion 10
// Uses up the highest id, so no later id can be fresh: the same number is stale and 2147483648 is
// out of range.
const std::vector<Step> kLastMax = {{"RELEASE 2147483647", "RELEASED"}};

struct Row {
  const std::vector<Step> *setup;
  std::string line;
  // Read in the order mode, reason, last id, motion id, limit, origin, with trailing values left
  // off where a row does not give them: {"JOG", "STARTED", 2, 2, 3} is last 2, motion 2 and limit
  // 3.
  Outcome want;
};

void PrintTo(const Row &row, std::ostream *os) {
  *os << '"' << row.line << '"';
}

// GoogleTest wants these names unique and made of letters, digits and underscores. The index gives
// the uniqueness: "RUN 11 +1 800 400 5000" and "RUN 11 -1 800 400 5000" both turn into
// RUN_11__1_800_400_5000.
std::string RowName(const ::testing::TestParamInfo<Row> &info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char c : info.param.line) {
    // isalnum is undefined for negative values other than EOF, which a plain char may hold; hence
    // the cast.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
  }
  return name;
}

class CommandTest : public hostlink::LinkTest, public ::testing::WithParamInterface<Row> {
 protected:
  void Prepare(const std::vector<Step> &steps) {
    for (const Step &step : steps) {
      const std::optional<Frame> frame = StatusAfter(step.line);
      ASSERT_TRUE(frame.has_value()) << step.line;
      // The closing quote is part of the search, so a reason cannot match as the beginning of a
      // longer one.
      ASSERT_NE(frame->text.find("\"reason\":\"" + step.reason + "\""), std::string::npos)
          << step.line << " gave " << frame->text;
    }
  }
};

// Boot comes first, as the setups count on a released controller with no id consumed. After the
// setup, the row's own line is the one judged by its full outcome.
TEST_P(CommandTest, LineGivesItsOutcome) {
  Boot();
  Prepare(*GetParam().setup);
  ExpectOutcome(StatusAfter(GetParam().line), GetParam().want);
}

// Every command word in an idle controller, accepted and refused.
INSTANTIATE_TEST_SUITE_P(
    Idle, CommandTest,
    ::testing::Values(
        Row{&kFresh, "HELLO", {"RELEASED", "BOOT"}}, Row{&kFresh, "STATUS", {"RELEASED", "BOOT"}},
        Row{&kFresh, "STOP 1", {"HOLD", "STOPPED", 1}},
        Row{&kFresh, "RUN 1 1 800 400 5000", {"JOG", "STARTED", 1, 1}},
        Row{&kFresh, "LOAD 1 -1 50 400 5000", {"LOAD", "STARTED", 1, 1}},
        Row{&kFresh, "RELEASE 1", {"RELEASED", "RELEASED", 1}},
        Row{&kFresh, "ZERO 1", {"RELEASED", "REFERENCE_SET", 1}},
        Row{&kFresh, "LIMIT 1 500", {"RELEASED", "CONFIGURED", 1, 0, 500}},
        Row{&kFresh, "RUN 2147483647 1 800 400 5000", {"JOG", "STARTED", kMaxId, kMaxId}},
        Row{&kFresh, "  STOP   5  ", {"HOLD", "STOPPED", 5}},
        Row{&kFresh, " RUN  3 1   800 400  5000 ", {"JOG", "STARTED", 3, 3}},
        // Wrong word, case or token count.
        Row{&kFresh, "FOO 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "FOO", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "7 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "hello", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "Stop 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "run 1 1 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "HELLO 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "HELLO x", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STATUS x", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STATUS 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "KEEP", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RELEASE", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "ZERO", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "LIMIT 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP 1 2", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "KEEP 1 2", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RELEASE 1 2", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "ZERO 1 2", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "LIMIT 1 500 2", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 1 1 800 400", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "LOAD 1 1 50 400", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 7 1 800 400 5000 1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "HELLO 1 2 3 4 5 6 7", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 1 1 800 400 5000 1 2", {"RELEASED", "BAD_COMMAND"}},
        // Ids: positive and at most 2147483647.
        Row{&kFresh, "STOP 0", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP -1", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP -0", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 0 1 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN -5 1 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RELEASE 0", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "ZERO -3", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "LIMIT 0 100", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "RUN 2147483648 1 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP 2147483648", {"RELEASED", "BAD_COMMAND"}},
        Row{&kFresh, "STOP 4294967297", {"RELEASED", "BAD_COMMAND"}}),
    RowName);

// The ranges of RUN and LOAD at both ends, and the direction tokens.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CommandTest,
    ::testing::Values(Row{&kFresh, "RUN 1 1 800 400 99", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 800 400 100", {"JOG", "STARTED", 1, 1}},
                      Row{&kFresh, "RUN 1 1 800 400 30000", {"JOG", "STARTED", 1, 1}},
                      Row{&kFresh, "RUN 1 1 800 400 30001", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 800 0 5000", {"RELEASED", "BAD_COMMAND"}},
                      // One pulse, 10 ms after the start: done by the time the frame is formatted.
                      Row{&kFresh, "RUN 1 1 800 1 5000", {"HOLD", "PULSE_LIMIT", 1}},
                      Row{&kFresh, "RUN 1 1 800 20000 5000", {"JOG", "STARTED", 1, 1}},
                      Row{&kFresh, "RUN 1 1 800 20001 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 0 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 1 400 5000", {"JOG", "STARTED", 1, 1}},
                      Row{&kFresh, "RUN 1 1 2000 400 5000", {"JOG", "STARTED", 1, 1}},
                      Row{&kFresh, "RUN 1 1 2001 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 -800 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 1 1 800 -400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 0 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 1 400 5000", {"LOAD", "STARTED", 1, 1}},
                      Row{&kFresh, "LOAD 11 1 50 400 5000", {"LOAD", "STARTED", 11, 11}},
                      Row{&kFresh, "LOAD 11 1 51 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 50 400 99", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 50 400 30001", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 50 0 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LOAD 1 1 50 20001 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 11 2 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 11 0 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 11 -2 800 400 5000", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "RUN 11 +1 800 400 5000", {"JOG", "STARTED", 11, 11}},
                      Row{&kFresh, "RUN 11 -1 800 400 5000", {"JOG", "STARTED", 11, 11}},
                      Row{&kFresh, "RUN 11 -01 800 400 5000", {"JOG", "STARTED", 11, 11}},
                      Row{&kFresh, "LIMIT 13 0", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LIMIT 13 -5", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LIMIT 13 20001", {"RELEASED", "BAD_COMMAND"}},
                      Row{&kFresh, "LIMIT 13 1", {"RELEASED", "CONFIGURED", 13, 0, 1}},
                      Row{&kFresh, "LIMIT 13 20000", {"RELEASED", "CONFIGURED", 13, 0, 20000}},
                      Row{&kFresh, "LIMIT 13 +150", {"RELEASED", "CONFIGURED", 13, 0, 150}}),
    RowName);

// Stale ids with lastCommandId 10, and the order of checks: numbers, ranges, then freshness.
INSTANTIATE_TEST_SUITE_P(
    Last10, CommandTest,
    ::testing::Values(
        Row{&kLast10, "STOP 3", {"HOLD", "STOPPED", 10}},
        Row{&kLast10, "STOP 10", {"HOLD", "STOPPED", 10}},
        Row{&kLast10, "STOP 12", {"HOLD", "STOPPED", 12}},
        Row{&kLast10, "HELLO", {"RELEASED", "RELEASED", 10}},
        Row{&kLast10, "RELEASE 10", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "RELEASE 11", {"RELEASED", "RELEASED", 11}},
        Row{&kLast10, "ZERO 5", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "ZERO 11", {"RELEASED", "REFERENCE_SET", 11}},
        Row{&kLast10, "LIMIT 3 -2147483648", {"RELEASED", "BAD_COMMAND", 10}},
        Row{&kLast10, "LIMIT 3 20001", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "LIMIT 3 0", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "LIMIT 11 20001", {"RELEASED", "BAD_COMMAND", 10}},
        Row{&kLast10, "RUN 5 1 2001 400 5000", {"RELEASED", "BAD_COMMAND", 10}},
        Row{&kLast10, "RUN 5 1 800 400 5000", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "RUN 10 1 800 400 5000", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "LOAD 9 1 51 400 5000", {"RELEASED", "BAD_COMMAND", 10}},
        Row{&kLast10, "LOAD 9 1 50 400 5000", {"RELEASED", "STALE_ID", 10}},
        Row{&kLast10, "RUN 11 1 800 400 5000", {"JOG", "STARTED", 11, 11}},
        Row{&kLast10, "RUN 4294967306 1 800 400 5000", {"RELEASED", "BAD_COMMAND", 10}},
        Row{&kLast10, "STOP 4294967307", {"RELEASED", "BAD_COMMAND", 10}}),
    RowName);

// A running motion 10: what ends it, what leaves it running.
INSTANTIATE_TEST_SUITE_P(
    Moving, CommandTest,
    ::testing::Values(Row{&kMoving10, "STATUS", {"JOG", "STARTED", 10, 10}},
                      Row{&kMoving10, "HELLO", {"HOLD", "CONNECTED", 10}},
                      Row{&kMoving10, "ZERO 5", {"JOG", "STALE_ID", 10, 10}},
                      Row{&kMoving10, "ZERO 12", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "LIMIT 5 500", {"JOG", "STALE_ID", 10, 10}},
                      Row{&kMoving10, "LIMIT 12 500", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "RUN 9 1 800 400 5000", {"JOG", "STALE_ID", 10, 10}},
                      Row{&kMoving10, "RUN 11 1 800 400 5000", {"JOG", "BUSY_OR_BUTTON", 11, 10}},
                      Row{&kMoving10, "LOAD 11 1 50 400 5000", {"JOG", "BUSY_OR_BUTTON", 11, 10}},
                      Row{&kMoving10, "RUN 11 1 2001 400 5000", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "RELEASE 9", {"JOG", "STALE_ID", 10, 10}},
                      Row{&kMoving10, "RELEASE 11", {"RELEASED", "RELEASED", 11}},
                      Row{&kMoving10, "STOP 3", {"HOLD", "STOPPED", 10}},
                      Row{&kMoving10, "STOP 12", {"HOLD", "STOPPED", 12}},
                      Row{&kMoving10, "KEEP 0", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "KEEP", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "KEEP -10", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "KEEP 10 1", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "KEEP 10x", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "FOO", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "hello", {"HOLD", "BAD_COMMAND", 10}},
                      Row{&kMoving10, "HELLO 1 2 3 4 5 6 7", {"HOLD", "BAD_COMMAND", 10}}),
    RowName);

// Once 2147483647 is consumed nothing but STOP can act.
INSTANTIATE_TEST_SUITE_P(
    LastMax, CommandTest,
    ::testing::Values(
        Row{&kLastMax, "RELEASE 2147483647", {"RELEASED", "STALE_ID", kMaxId}},
        Row{&kLastMax, "ZERO 2147483647", {"RELEASED", "STALE_ID", kMaxId}},
        Row{&kLastMax, "LIMIT 2147483647 100", {"RELEASED", "STALE_ID", kMaxId}},
        Row{&kLastMax, "RUN 2147483647 1 800 400 5000", {"RELEASED", "STALE_ID", kMaxId}},
        Row{&kLastMax, "LOAD 2147483647 1 50 400 5000", {"RELEASED", "STALE_ID", kMaxId}},
        Row{&kLastMax, "RUN 2147483648 1 800 400 5000", {"RELEASED", "BAD_COMMAND", kMaxId}},
        Row{&kLastMax, "STOP 2147483647", {"HOLD", "STOPPED", kMaxId}},
        Row{&kLastMax, "STOP 1", {"HOLD", "STOPPED", kMaxId}}),
    RowName);

// Number tokens. With lastCommandId 10, "LIMIT 3 <token>" is refused as a bad command when the
// token is not a number, and as stale when it is one (the stale test comes before the range).
struct NumberRow {
  std::string token;
  bool accepted;
};

void PrintTo(const NumberRow &row, std::ostream *os) {
  *os << '"' << row.token << '"';
}

class NumberTest : public hostlink::LinkTest, public ::testing::WithParamInterface<NumberRow> {};

TEST_P(NumberTest, TokenIsANumberOrRefused) {
  Boot();
  ExpectOutcome(StatusAfter("RELEASE 10"), {"RELEASED", "RELEASED", 10});
  // "42" passes as a number and is then stale; "12a" fails before the id is looked at. In both
  // cases mode and last stay RELEASED and 10. "-1" counts as accepted here though it is no valid
  // limit.
  ExpectOutcome(StatusAfter("LIMIT 3 " + GetParam().token),
                {"RELEASED", GetParam().accepted ? "STALE_ID" : "BAD_COMMAND", 10});
}

// The magnitude may be at most 2147483647 with either sign, so -2147483648 is refused though it
// fits in 32 bits. Leading zeros do not count against a length. 4294967306 is 2^32 + 10 and would
// look like 10 if only the low 32 bits were kept; 9223372036854775808 is 2^63, one past a signed
// 64-bit number. A sign needs a digit after it and may stand only once, in front.
INSTANTIATE_TEST_SUITE_P(
    ParseNumber, NumberTest,
    ::testing::Values(
        NumberRow{"42", true}, NumberRow{"+1", true}, NumberRow{"-1", true}, NumberRow{"007", true},
        NumberRow{"-0", true}, NumberRow{"0", true}, NumberRow{"+0", true},
        NumberRow{"2147483647", true}, NumberRow{"-2147483647", true},
        NumberRow{"000000000000000000002147483647", true}, NumberRow{"2147483648", false},
        NumberRow{"-2147483648", false}, NumberRow{"-2147483649", false},
        NumberRow{"4294967296", false}, NumberRow{"4294967306", false},
        NumberRow{"-4294967295", false}, NumberRow{"9223372036854775807", false},
        NumberRow{"9223372036854775808", false}, NumberRow{"-9223372036854775809", false},
        NumberRow{"99999999999999999999", false}, NumberRow{"12a", false}, NumberRow{"1.5", false},
        NumberRow{"0x10", false}, NumberRow{"1e3", false}, NumberRow{"+", false},
        NumberRow{"-", false}, NumberRow{"++1", false}, NumberRow{"+-1", false},
        NumberRow{"--1", false}, NumberRow{"1-", false}, NumberRow{"a1", false},
        NumberRow{"1_000", false}),
    [](const ::testing::TestParamInfo<NumberRow> &row) {
      // Tokens such as "+1" and "-1" do not make valid names, so the index tells rows apart and
      // the suffix gives the expected result.
      return std::to_string(row.index) + (row.param.accepted ? "_accepted" : "_refused");
    });

class InterpreterTest : public hostlink::LinkTest {};

// The values the numbers carry, seen where a command reports them.
TEST_F(InterpreterTest, NumbersCarryTheirValues) {
  // The ids rise from line to line because a LIMIT with an id not above the last is stale. STOP
  // 2147483647 comes last, since no fresh id is left after it.
  Boot();
  ExpectOutcome(StatusAfter("STOP 007"), {"HOLD", "STOPPED", 7});
  ExpectOutcome(StatusAfter("STOP +42"), {"HOLD", "STOPPED", 42});
  // "0150" has to be read as decimal 150; taken as octal it would be 104. The limit shows in the
  // next frame too, so the STOP left it alone.
  ExpectOutcome(StatusAfter("LIMIT 43 +0150"), {"HOLD", "CONFIGURED", 43, 0, 150});
  ExpectOutcome(StatusAfter("STOP 2147483647"), {"HOLD", "STOPPED", kMaxId, 0, 150});
}

// Direction tokens reach Motor_Start as +1 or -1: DIR_PIN and the recorded direction follow.
TEST_F(InterpreterTest, DirectionTokensGiveTheirDirection) {
  Boot();
  struct Case {
    const char *token;
    std::int8_t direction;
  };
  const Case cases[] = {{"-1", -1}, {"+1", 1}, {"-001", -1}, {"1", 1}, {"-01", -1}, {"01", 1}};
  // Each round spends two ids, id for the RUN and id + 1 for the STOP, so the next starts at id +
  // 2: 1 and 2, then 3 and 4, up to 11 and 12.
  std::uint32_t id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    const std::string run = "RUN " + std::to_string(id) + " " + c.token + " 800 400 5000";
    ExpectOutcome(StatusAfter(run), {"JOG", "STARTED", id, id});
    EXPECT_EQ(vb::View().motionDirection, c.direction);
    EXPECT_EQ(vb::PinLevel(vb::Pin::Dir), c.direction > 0 ? 1 : 0);
    // Without the stop the next RUN would be refused with BUSY_OR_BUTTON, the motor still being in
    // JOG.
    ExpectOutcome(StatusAfter("STOP " + std::to_string(id + 1)), {"HOLD", "STOPPED", id + 1});
    id += 2;
  }
}

// Drives the motor to a position with one motion (id 1) at 2000 Hz, renewing its lease.
void MoveTo(std::int32_t position) {
  // Sends nothing, so no id is consumed and the controller stays RELEASED; the LimitTest row at 0
  // expects just that.
  if (position == 0) return;
  // The sign goes into the direction token: -150 becomes "RUN 1 -1 2000 150 30000".
  const std::uint32_t steps = static_cast<std::uint32_t>(position > 0 ? position : -position);
  scenario::SendLine("RUN 1 " + std::string(position > 0 ? "1" : "-1") + " 2000 " +
                     std::to_string(steps) + " 30000");
  hostlink::Settle();
  // A KEEP goes out after each slice of 300 that ends before HOLD, well inside the 750 ms lease;
  // 200 steps at 2000 Hz take 100 ms and need none.
  while (!hostlink::RunUntil([] { return vb::View().motorMode == MODE_HOLD; }, 300)) {
    scenario::SendLine("KEEP 1");
  }
  hostlink::RunPasses(1); // let the stop finish
  // HOLD is also reached by a lapsed lease, so the reason and the position are both checked.
  ASSERT_STREQ(vb::View().stopReason, "PULSE_LIMIT");
  ASSERT_EQ(vb::View().commandedPosition, position);
}

struct LimitRow {
  std::int32_t position;
  std::string line;
  Outcome want;
};

void PrintTo(const LimitRow &row, std::ostream *os) {
  *os << '"' << row.line << "\" at " << row.position;
}

class LimitTest : public hostlink::LinkTest, public ::testing::WithParamInterface<LimitRow> {};

// LIMIT must contain the present position, ends included.
TEST_P(LimitTest, BoundMustContainThePosition) {
  Boot();
  // An ASSERT that fails in MoveTo returns only from MoveTo, so this macro is needed to end the
  // test too. After a move last is 1, which is why a refused LIMIT 13 reports 1.
  ASSERT_NO_FATAL_FAILURE(MoveTo(GetParam().position));
  ExpectOutcome(StatusAfter(GetParam().line), GetParam().want);
  EXPECT_EQ(vb::View().commandedPosition, GetParam().position);
}

// 150 and -150 lie on a bound of 150 and are accepted; 200 and -151 lie outside and are refused
// with last still 1.
INSTANTIATE_TEST_SUITE_P(
    Positions, LimitTest,
    ::testing::Values(LimitRow{200, "LIMIT 13 150", {"HOLD", "BAD_COMMAND", 1}},
                      LimitRow{150, "LIMIT 13 150", {"HOLD", "CONFIGURED", 13, 0, 150}},
                      LimitRow{0, "LIMIT 13 150", {"RELEASED", "CONFIGURED", 13, 0, 150}},
                      LimitRow{-150, "LIMIT 13 150", {"HOLD", "CONFIGURED", 13, 0, 150}},
                      LimitRow{-151, "LIMIT 13 150", {"HOLD", "BAD_COMMAND", 1}},
                      LimitRow{200, "LIMIT 13 200", {"HOLD", "CONFIGURED", 13, 0, 200}}),
    [](const ::testing::TestParamInfo<LimitRow> &row) {
      // A minus sign is not allowed in a name, so row 3 at -150 becomes at_minus150_3.
      const std::int32_t at = row.param.position;
      return "at_" + std::string(at < 0 ? "minus" : "") + std::to_string(at < 0 ? -at : at) + "_" +
             std::to_string(row.index);
    });

// A start refused at the travel bound consumes its id; the way back is open.
TEST_F(InterpreterTest, StartRefusedAtTheBoundConsumesItsId) {
  Boot();
  ExpectOutcome(StatusAfter("LIMIT 1 3"), {"RELEASED", "CONFIGURED", 1, 0, 3});
  ExpectOutcome(StatusAfter("RUN 2 1 800 3 5000"), {"JOG", "STARTED", 2, 2, 3});
  ASSERT_TRUE(hostlink::RunUntil([] { return vb::View().commandedPosition == 3; }, 700));
  // The position reads 3 as soon as the last pulse is counted; the extra time lets the stop and
  // its reason follow.
  hostlink::RunMs(200);
  ASSERT_STREQ(vb::View().stopReason, "PULSE_LIMIT");
  // Position 3 is the bound, so a start in the + direction is refused with TRAVEL_LIMIT, yet last
  // goes from 2 to 4. That is why the same id 4 is stale even for the allowed direction and id 5
  // is needed.
  ExpectOutcome(StatusAfter("RUN 4 1 800 3 5000"), {"HOLD", "TRAVEL_LIMIT", 4, 0, 3});
  ExpectOutcome(StatusAfter("RUN 4 -1 800 3 5000"), {"HOLD", "STALE_ID", 4, 0, 3});
  ExpectOutcome(StatusAfter("RUN 5 -1 800 3 5000"), {"JOG", "STARTED", 5, 5, 3});
}

// ZERO copies the position into the origin and moves nothing else.
TEST_F(InterpreterTest, ZeroSetsTheOriginToThePosition) {
  Boot();
  ASSERT_NO_FATAL_FAILURE(MoveTo(-150));
  const std::optional<Frame> frame = StatusAfter("ZERO 13");
  ExpectOutcome(frame, {"HOLD", "REFERENCE_SET", 13, 0, 2000, -150});
  // Position and origin are searched for as one piece: the origin has changed to -150 and the
  // position is still there.
  EXPECT_NE(frame->text.find("\"position\":-150,\"origin\":-150,"), std::string::npos);
}

// ----- KEEP -----

class KeepTest : public hostlink::LinkTest {
 protected:
  // Starts motion 7, slow and long, and returns the tick of its acceptance.
  std::uint32_t StartMotion7() {
    // 20000 steps at 100 Hz would take 200 s and the time limit is 30 s, so within these short
    // tests neither of them ends the motion before the lease does.
    ExpectOutcome(StatusAfter("RUN 7 1 100 20000 30000"), {"JOG", "STARTED", 7, 7});
    // Acceptance starts the lease, so lastKeepMs is the tick from which the 750 ms count.
    return vb::View().lastKeepMs;
  }
  // Sends "KEEP 7" so that its line feed is read in the first pass of tick tickMs.
  void KeepAt(std::uint32_t tickMs) {
    hostlink::RunUntilTick(tickMs);
    hostlink::Feed("KEEP 7\n");
  }
};

// A renewal 749 ms after the last one counts, and gives a whole new lease.
TEST_F(KeepTest, RenewsAt749Ms) {
  Boot();
  const std::uint32_t started = StartMotion7();
  KeepAt(started + 400);
  ASSERT_EQ(vb::View().lastKeepMs, started + 400);
  // 1149 after the start is past the first lease's 750, so this counts only because the KEEP at
  // 400 was taken.
  KeepAt(started + 400 + 749);
  EXPECT_EQ(vb::View().lastKeepMs, started + 1149);
  // From the renewal at 1149 the lease holds at 1898 and has ended at 1899, both counted from the
  // start. The two passes let the controller act on the tick just reached.
  hostlink::RunUntilTick(started + 1149 + 749);
  hostlink::RunPasses(2);
  EXPECT_EQ(vb::View().motorMode, MODE_JOG) << "the renewed lease ended early";
  hostlink::RunUntilTick(started + 1149 + 750);
  hostlink::RunPasses(2);
  EXPECT_EQ(vb::View().motorMode, MODE_HOLD);
  EXPECT_STREQ(vb::View().stopReason, "LEASE_EXPIRED");
}

// The interpreter applies the 750 ms bound itself: in a pass whose step generator still read
// 749 ms but whose KEEP reads 750 ms, the lapsed lease is not revived.
TEST_F(KeepTest, DoesNotReviveALeaseAt750Ms) {
  Boot();
  const std::uint32_t started = StartMotion7();
  // Six characters without the line feed stay buffered, so the moment the command is executed
  // depends on one more byte.
  hostlink::Feed("KEEP 7");
  hostlink::RunUntilTick(started + 749);
  // The run has just reached tick 749, so one more millisecond of cycles gives the start of tick
  // 750.
  const std::uint64_t tick750 = vb::Cycles() + hostlink::kCyclesPerMs;
  // The line feed lands 12000 cycles before tick 750 begins; the pass that reads it starts
  // 2000 cycles before it lands. From that pass on every access costs 3500 cycles, so the
  // step generator (third access of the pass) reads 749 ms and the KEEP (seventh or later)
  // reads 750 ms.
  const std::uint64_t lands = tick750 - 12000;
  // A byte needs kCharCycles to arrive, so it is sent that much before it is to land.
  hostlink::RunCycles(lands - hostlink::kCharCycles - vb::Cycles());
  vb::SendByte('\n');
  hostlink::RunCycles(lands - 2000 - vb::Cycles());
  hostlink::RunPasses(1); // parked just after the button read that starts a pass
  ASSERT_EQ(vb::View().rxLength, 6U) << "the line feed was read too early";
  // The pass begins about 14000 cycles before tick 750: 12000 plus 2000. At 3500 cycles an access
  // the third ends near 10500, still in tick 749, and the seventh near 24500, in tick 750.
  vb::SetAccessCost(3500);
  // Both hold the count of button reads when the change was first seen; a pass starts with one
  // such read, so the count numbers the passes.
  std::uint64_t keepPass = 0;
  std::uint64_t stopPass = 0;
  hostlink::RunUntil(
      [&] {
        const ControllerView view = vb::View();
        if (keepPass == 0 && view.rxLength == 0) keepPass = vb::ButtonReads();
        if (stopPass == 0 && view.motorMode != MODE_JOG) stopPass = vb::ButtonReads();
        return keepPass != 0 && stopPass != 0;
      },
      10);
  // Lowered again before the checks, because a failed ASSERT leaves the test at once.
  vb::SetAccessCost(20);
  ASSERT_NE(keepPass, 0U) << "the KEEP line was never executed";
  ASSERT_NE(stopPass, 0U) << "a KEEP read at 750 ms revived the lease";
  // One pass between them shows the case was hit: in the KEEP's pass the step generator still saw
  // 749 ms and let the motion run, and in the next it ended the lease. Had both come in one pass,
  // the generator would have stopped the motion before the KEEP was executed, and the
  // interpreter's own bound would have gone untested.
  ASSERT_EQ(stopPass, keepPass + 1) << "the pass did not straddle the 750 ms tick as planned";
  hostlink::RunPasses(1); // let the stop finish
  EXPECT_EQ(vb::View().lastKeepMs, started);
  EXPECT_STREQ(vb::View().stopReason, "LEASE_EXPIRED");
}

// KEEP is matched against the running motion, not against lastCommandId.
TEST_F(KeepTest, RenewsAfterARefusedRunRaisedLast) {
  Boot();
  const std::uint32_t started = StartMotion7();
  // The refused RUN raises last to 8 while motion 7 goes on, so a KEEP 7 compared with last would
  // miss.
  ExpectOutcome(StatusAfter("RUN 8 1 800 400 5000"), {"JOG", "BUSY_OR_BUTTON", 8, 7});
  KeepAt(started + 600);
  EXPECT_EQ(vb::View().lastKeepMs, started + 600);
  // 900 is past the first lease's end at 750 but inside the renewed one, which lasts to 600 + 750
  // = 1350.
  hostlink::RunUntilTick(started + 900);
  EXPECT_EQ(vb::View().motorMode, MODE_JOG);
  EXPECT_EQ(vb::View().motionId, 7U);
  EXPECT_EQ(vb::View().lastCommandId, 8U);
}

// A matching KEEP moves only the lease: no frame, no reason word, no id.
TEST_F(KeepTest, RenewalAsksForNoFrame) {
  Boot();
  StartMotion7();
  const Trace trace = Quiet("KEEP 7\n");
  // A different tick shows that the KEEP was taken; without it the unchanged fields below would
  // prove nothing.
  EXPECT_NE(trace.after.lastKeepMs, trace.before.lastKeepMs);
  EXPECT_EQ(trace.after.stopReason, trace.before.stopReason);
  EXPECT_EQ(trace.after.lastCommandId, 7U);
  EXPECT_EQ(trace.after.motorMode, MODE_JOG);
}

// A KEEP that matches no running motion does nothing at all.
TEST_F(KeepTest, MismatchedKeepLeavesNoTrace) {
  Boot();
  StartMotion7();
  // 6 and 8 are the neighbours, 70 starts with the running id's digit, and 2147483647 is the
  // highest id. A larger id is not taken as newer here, so last stays 7.
  for (const char *line : {"KEEP 6\n", "KEEP 8\n", "KEEP 70\n", "KEEP 2147483647\n"}) {
    SCOPED_TRACE(line);
    const Trace trace = Quiet(line);
    EXPECT_EQ(trace.after.lastKeepMs, trace.before.lastKeepMs);
    EXPECT_EQ(trace.after.stopReason, trace.before.stopReason);
    EXPECT_EQ(trace.after.lastCommandId, 7U);
    EXPECT_EQ(trace.after.motionId, 7U);
    EXPECT_EQ(trace.after.motorMode, MODE_JOG);
  }
}

// With no motion running, and after a lapsed lease, KEEP is ignored as well.
TEST_F(KeepTest, KeepWithoutMotionLeavesNoTrace) {
  Boot();
  Trace trace = Quiet("KEEP 1\n");
  // The reason is still BOOT, so an ignored KEEP is not reported as a refusal.
  EXPECT_STREQ(trace.after.stopReason, "BOOT");
  EXPECT_EQ(trace.after.motorMode, MODE_RELEASED);
  const std::uint32_t started = StartMotion7();
  hostlink::RunUntilTick(started + 800);
  ASSERT_STREQ(vb::View().stopReason, "LEASE_EXPIRED");
  // Id 7 is the ended motion's own, but no motion runs: the lease tick keeps its old value and
  // HOLD stays.
  trace = Quiet("KEEP 7\n");
  EXPECT_EQ(trace.after.motorMode, MODE_HOLD);
  EXPECT_EQ(trace.after.lastKeepMs, started);
  EXPECT_STREQ(trace.after.stopReason, "LEASE_EXPIRED");
}

} // namespace
