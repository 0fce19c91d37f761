// Command lines through the real serial path: the command table, numbers, ids and the lease.
#include <algorithm>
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

// Largest id the controller takes. It is unsigned to match the 32-bit unsigned id fields it is
// compared with, and one more, 2147483648, is refused as BAD_COMMAND in the rows below.
constexpr std::uint32_t kMaxId = 2147483647U;

// A line sent first to bring the controller into a known state, with the reason it must give.
struct Step {
  std::string line;
  // Compared with the reason field of the status frame. A setup line that is answered with another
  // reason fails the test before the row's own line can mislead.
  std::string reason;
};

// Starting points named after what the rows need.
const std::vector<Step> kFresh = {};
const std::vector<Step> kLast10 = {{"RELEASE 10", "RELEASED"}};             // released, last 10
// 400 pulses at 800 Hz take at least half a second, so the motion is still running when the line
// under test is read. The 5000 ms time budget is out of reach.
const std::vector<Step> kMoving10 = {{"RUN 10 1 800 400 5000", "STARTED"}}; // motion 10
const std::vector<Step> kLastMax = {{"RELEASE 2147483647", "RELEASED"}};

// A row holds a pointer to one of the shared setups above. These have static storage, so the
// pointer stays valid for the whole run and many rows can share one setup.
struct Row {
  const std::vector<Step> *setup;
  std::string line;
  // Filled in the order mode, reason, last id, motion id, limit. {"JOG", "BUSY_OR_BUTTON", 11, 10}
  // means that id 11 was consumed while motion 10 went on.
  Outcome want;
};

// GoogleTest finds this by argument lookup when it prints a parameter. A failing case then shows
// its command line instead of the raw bytes of the struct.
void PrintTo(const Row &row, std::ostream *os) {
  *os << '"' << row.line << '"';
}

// GoogleTest wants unique names made of letters, digits and underscores. Replacing the other
// characters makes "RUN 11 +1 800 400 5000" and "RUN 11 -1 800 400 5000" equal, so the index in
// front is what keeps them apart.
std::string RowName(const ::testing::TestParamInfo<Row> &info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char c : info.param.line) {
    // isalnum is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
  }
  return name;
}

class CommandTest : public hostlink::LinkTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Sends the setup lines in order and checks each answer before the next is sent. It returns void
  // because the ASSERT macros leave the function with a plain return. An empty setup does nothing,
  // so the controller stays as Boot left it.
  void Prepare(const std::vector<Step> &steps) {
    for (const Step &step : steps) {
      const std::optional<Frame> frame = StatusAfter(step.line);
      ASSERT_TRUE(frame.has_value()) << step.line;
      // The key and both quotes are part of the search. Without them the reason RELEASED would
      // also be found in the mode field of the same frame.
      ASSERT_NE(frame->text.find("\"reason\":\"" + step.reason + "\""), std::string::npos)
          << step.line << " gave " << frame->text;
    }
  }
};

// Order matters: Boot gives the state that the setups build on, and the setup fixes the last id
// and the motion against which the row's line is judged.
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
  // True means only that the token is read as a number. The command is refused either way, and the
  // reason word tells the two cases apart.
  bool accepted;
};

void PrintTo(const NumberRow &row, std::ostream *os) {
  *os << '"' << row.token << '"';
}

class NumberTest : public hostlink::LinkTest, public ::testing::WithParamInterface<NumberRow> {};

TEST_P(NumberTest, TokenIsANumberOrRefused) {
  Boot();
  // Raises the last id to 10, which makes id 3 stale. Without it LIMIT 3 would be fresh, and a
  // good number would lead to the range check or to a new limit.
  ExpectOutcome(StatusAfter("RELEASE 10"), {"RELEASED", "RELEASED", 10});
  // "LIMIT 3 42" gives STALE_ID and "LIMIT 3 12a" gives BAD_COMMAND. The last id stays 10 in both
  // cases.
  ExpectOutcome(StatusAfter("LIMIT 3 " + GetParam().token),
                {"RELEASED", GetParam().accepted ? "STALE_ID" : "BAD_COMMAND", 10});
}

// Several tokens would look harmless if they were cut to 32 bits: 4294967296 would become 0,
// 4294967306 would become 10 and -4294967295 would become 1. The 30-digit token with leading zeros
// is accepted, so the value decides and not the length.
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
      // Tokens such as "+" and "-" cannot appear in a test name, so the name is built from the
      // index and the expected verdict.
      return std::to_string(row.index) + (row.param.accepted ? "_accepted" : "_refused");
    });

class InterpreterTest : public hostlink::LinkTest {};

// The values the numbers carry, seen where a command reports them.
TEST_F(InterpreterTest, NumbersCarryTheirValues) {
  Boot();
  // The ids 7, 42, 43 and 2147483647 rise through the test, so each one shows up as the last id in
  // its own frame.
  ExpectOutcome(StatusAfter("STOP 007"), {"HOLD", "STOPPED", 7});
  ExpectOutcome(StatusAfter("STOP +42"), {"HOLD", "STOPPED", 42});
  // A leading zero does not mean octal: 0150 must arrive as 150, not 104. The mode is still HOLD
  // from the STOP before, since LIMIT leaves the mode alone.
  ExpectOutcome(StatusAfter("LIMIT 43 +0150"), {"HOLD", "CONFIGURED", 43, 0, 150});
  const std::optional<Frame> frame = StatusAfter("STOP 2147483647");
  ASSERT_TRUE(frame.has_value());
  // Compares the whole frame, including field order and the closing line feed. The limit of 150
  // set by the previous command must survive the STOP.
  EXPECT_EQ(frame->text,
            "{\"type\":\"status\",\"protocol\":3,\"mode\":\"HOLD\",\"position\":0,"
            "\"origin\":0,\"limit\":150,\"rate\":0,\"current\":0,\"remaining\":0,"
            "\"motion\":0,\"last\":2147483647,\"reason\":\"STOPPED\"}\n");
}

// Direction tokens reach Motor_Start as +1 or -1: DIR_PIN and the recorded direction follow.
TEST_F(InterpreterTest, DirectionTokensGiveTheirDirection) {
  Boot();
  struct Case {
    const char *token;
    // The sign that the token must produce, compared with the recorded direction and, as 1 or 0,
    // with the level of the direction pin.
    std::int8_t direction;
  };
  // Leading zeros and an explicit plus sign are covered for both directions, and neighbouring
  // cases have opposite signs, so a direction left over from the previous run would be noticed.
  const Case cases[] = {{"-1", -1}, {"+1", 1}, {"-001", -1}, {"1", 1}, {"-01", -1}, {"01", 1}};
  std::uint32_t id = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    const std::string run = "RUN " + std::to_string(id) + " " + c.token + " 800 400 5000";
    ExpectOutcome(StatusAfter(run), {"JOG", "STARTED", id, id});
    EXPECT_EQ(vb::View().motionDirection, c.direction);
    EXPECT_EQ(vb::PinLevel(vb::Pin::Dir), c.direction > 0 ? 1 : 0);
    // The motion must be stopped before the next case, or the next RUN would be refused as
    // BUSY_OR_BUTTON.
    ExpectOutcome(StatusAfter("STOP " + std::to_string(id + 1)), {"HOLD", "STOPPED", id + 1});
    // Each case uses two ids, one for RUN and one for STOP. The first case takes 1 and 2, the
    // sixth takes 11 and 12, and none of them is stale.
    id += 2;
  }
}

// Drives the motor to a position with one motion (id 1) at 2000 Hz, renewing its lease.
void MoveTo(std::int32_t position) {
  // No RUN is sent for position 0, so the controller stays RELEASED and id 1 stays unused. The
  // LimitRow at position 0 relies on this.
  if (position == 0) return;
  // RUN takes the direction and the number of steps apart, so -150 becomes direction -1 with 150
  // steps. The controller must be freshly booted, since id 1 has to be new, and the target must
  // lie within the travel limit.
  const std::uint32_t steps = static_cast<std::uint32_t>(position > 0 ? position : -position);
  scenario::SendLine("RUN 1 " + std::string(position > 0 ? "1" : "-1") + " 2000 " +
                     std::to_string(steps) + " 30000");
  hostlink::Settle();
  // A wait that ends without reaching HOLD is followed by a KEEP for motion 1, so a longer move
  // does not end with an expired lease.
  while (!hostlink::RunUntil([] { return vb::View().motorMode == MODE_HOLD; }, 300)) {
    scenario::SendLine("KEEP 1");
  }
  hostlink::RunPasses(1); // let the stop finish
  // HOLD alone does not prove that the move was completed, because an expired lease or a travel
  // stop leads there too. The reason and the exact position settle it.
  ASSERT_STREQ(vb::View().stopReason, "PULSE_LIMIT");
  ASSERT_EQ(vb::View().commandedPosition, position);
}

struct LimitRow {
  // Where MoveTo drives the motor before the line is sent. A position other than 0 leaves the mode
  // at HOLD and the last id at 1, which is why refused rows expect id 1.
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
  // A failed ASSERT inside MoveTo returns only from MoveTo. The wrapper ends the test here, so the
  // LIMIT line is not judged at a wrong position.
  ASSERT_NO_FATAL_FAILURE(MoveTo(GetParam().position));
  ExpectOutcome(StatusAfter(GetParam().line), GetParam().want);
  // Neither an accepted nor a refused LIMIT may move the motor.
  EXPECT_EQ(vb::View().commandedPosition, GetParam().position);
}

// With bound 150 the positions 150 and -150 are accepted while -151 and 200 are refused, so the
// bound is symmetric and includes its ends. A refusal keeps the last id at 1, while success raises
// it to 13.
INSTANTIATE_TEST_SUITE_P(
    Positions, LimitTest,
    ::testing::Values(LimitRow{200, "LIMIT 13 150", {"HOLD", "BAD_COMMAND", 1}},
                      LimitRow{150, "LIMIT 13 150", {"HOLD", "CONFIGURED", 13, 0, 150}},
                      LimitRow{0, "LIMIT 13 150", {"RELEASED", "CONFIGURED", 13, 0, 150}},
                      LimitRow{-150, "LIMIT 13 150", {"HOLD", "CONFIGURED", 13, 0, 150}},
                      LimitRow{-151, "LIMIT 13 150", {"HOLD", "BAD_COMMAND", 1}},
                      LimitRow{200, "LIMIT 13 200", {"HOLD", "CONFIGURED", 13, 0, 200}}),
    [](const ::testing::TestParamInfo<LimitRow> &row) {
      // A minus sign is not allowed in a test name, so -150 at index 3 becomes "at_minus150_3".
      // The index is needed because position 200 occurs twice.
      const std::int32_t at = row.param.position;
      return "at_" + std::string(at < 0 ? "minus" : "") + std::to_string(at < 0 ? -at : at) + "_" +
             std::to_string(row.index);
    });

// A start refused at the travel bound consumes its id; the way back is open.
TEST_F(InterpreterTest, StartRefusedAtTheBoundConsumesItsId) {
  Boot();
  ExpectOutcome(StatusAfter("LIMIT 1 3"), {"RELEASED", "CONFIGURED", 1, 0, 3});
  // Three steps up from 0 end exactly on the bound of 3 set by the line before.
  ExpectOutcome(StatusAfter("RUN 2 1 800 3 5000"), {"JOG", "STARTED", 2, 2, 3});
  ASSERT_TRUE(hostlink::RunUntil([] { return vb::View().commandedPosition == 3; }, 700));
  // The position reaches 3 with the last pulse, before the stop is complete. The extra time lets
  // the motion end and its reason settle.
  hostlink::RunMs(200);
  // The third pulse both completes the step count and reaches the travel bound. The expected
  // reason is the step count.
  ASSERT_STREQ(vb::View().stopReason, "PULSE_LIMIT");
  ExpectOutcome(StatusAfter("RUN 4 1 800 3 5000"), {"HOLD", "TRAVEL_LIMIT", 4, 0, 3});
  // The direction is now allowed, so STALE_ID can only come from the earlier refusal having used
  // up id 4.
  ExpectOutcome(StatusAfter("RUN 4 -1 800 3 5000"), {"HOLD", "STALE_ID", 4, 0, 3});
  // The position equals the bound, but a move away from it is allowed. A fresh id is all that is
  // needed.
  ExpectOutcome(StatusAfter("RUN 5 -1 800 3 5000"), {"JOG", "STARTED", 5, 5, 3});
}

// ZERO copies the position into the origin and moves nothing else.
TEST_F(InterpreterTest, ZeroSetsTheOriginToThePosition) {
  Boot();
  // A negative position, so a lost sign would show in the origin. The move uses id 1, and ZERO
  // then raises the last id to 13.
  ASSERT_NO_FATAL_FAILURE(MoveTo(-150));
  const std::optional<Frame> frame = StatusAfter("ZERO 13");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->text,
            "{\"type\":\"status\",\"protocol\":3,\"mode\":\"HOLD\",\"position\":-150,"
            "\"origin\":-150,\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,"
            "\"motion\":0,\"last\":13,\"reason\":\"REFERENCE_SET\"}\n");
}

// ----- KEEP -----

class KeepTest : public hostlink::LinkTest {
 protected:
  // Starts motion 7, slow and long, and returns the tick of its acceptance.
  std::uint32_t StartMotion7() {
    // At 100 Hz the 20000 steps would take 200 s, the travel limit of 2000 steps is 20 s away and
    // the time budget is 30 s. Within these tests only the lease or a command can end the motion.
    ExpectOutcome(StatusAfter("RUN 7 1 100 20000 30000"), {"JOG", "STARTED", 7, 7});
    // The lease starts when the motion is accepted, so this field is the zero point for the tick
    // arithmetic in the tests.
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
  // This first renewal separates the two possible reference points. The next KEEP comes 749 ms
  // after it but 1149 ms after the start, so it counts only if the lease runs from the last
  // renewal.
  KeepAt(started + 400);
  ASSERT_EQ(vb::View().lastKeepMs, started + 400);
  KeepAt(started + 400 + 749);
  EXPECT_EQ(vb::View().lastKeepMs, started + 1149);
  // The second renewal at 1149 gives a lease that must still hold at 1898 and be over at 1899,
  // both counted from the start.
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
  // Sent without its line feed, so the six characters wait in the receive buffer and the command
  // runs only when the test sends the last byte.
  hostlink::Feed("KEEP 7");
  hostlink::RunUntilTick(started + 749);
  // Read right after tick 749 is reached, so one more millisecond of cycles marks the beginning of
  // tick 750.
  const std::uint64_t tick750 = vb::Cycles() + vb::kCyclesPerMs;
  // The line feed lands 12000 cycles before tick 750 begins; the pass that reads it starts
  // 2000 cycles before it lands. From that pass on every access costs 3500 cycles, so the
  // step generator (third access of the pass) reads 749 ms and the KEEP (seventh or later)
  // reads 750 ms.
  const std::uint64_t lands = tick750 - 12000;
  // A byte needs kCharCycles to arrive, so it has to be sent that much earlier than it should
  // land. RunCycles takes a duration, hence the subtraction of the present cycle count.
  hostlink::RunCycles(lands - hostlink::kCharCycles - vb::Cycles());
  vb::SendByte('\n');
  hostlink::RunCycles(lands - 2000 - vb::Cycles());
  hostlink::RunPasses(1); // parked just after the button read that starts a pass
  // Six is the length of "KEEP 7". Any other length means that the line was already executed or
  // not fully received, and the timing that follows would prove nothing.
  ASSERT_EQ(vb::View().rxLength, 6U) << "the line feed was read too early";
  // The pass begins about 14000 cycles before tick 750. Two further accesses take it 7000 cycles
  // on, still in tick 749, while six take it 21000 cycles on, into tick 750.
  vb::SetAccessCost(3500);
  // Each pass starts with a button read, so the count of button reads serves as a pass number.
  // Zero means that the event has not been seen yet.
  std::uint64_t keepPass = 0;
  std::uint64_t stopPass = 0;
  hostlink::RunUntil(
      [&] {
        const ControllerView view = vb::View();
        // The receive length falls from 6 to 0 when the line is taken for execution. Only the
        // first pass in which this is seen is recorded.
        if (keepPass == 0 && view.rxLength == 0) keepPass = vb::ButtonReads();
        if (stopPass == 0 && view.motorMode != MODE_JOG) stopPass = vb::ButtonReads();
        return keepPass != 0 && stopPass != 0;
      },
      10);
  vb::SetAccessCost(20);
  ASSERT_NE(keepPass, 0U) << "the KEEP line was never executed";
  ASSERT_NE(stopPass, 0U) << "a KEEP read at 750 ms revived the lease";
  // The stop must come in the pass after the KEEP. If both came in the same pass, the step
  // generator itself could have seen 750 ms first, and the test would say nothing about the check
  // made by KEEP.
  ASSERT_EQ(stopPass, keepPass + 1) << "the pass did not straddle the 750 ms tick as planned";
  hostlink::RunPasses(1); // let the stop finish
  // The refused renewal must leave the lease time at the start of the motion.
  EXPECT_EQ(vb::View().lastKeepMs, started);
  EXPECT_STREQ(vb::View().stopReason, "LEASE_EXPIRED");
}

// KEEP is matched against the running motion, not against lastCommandId.
TEST_F(KeepTest, RenewsAfterARefusedRunRaisedLast) {
  Boot();
  const std::uint32_t started = StartMotion7();
  // The busy refusal consumes id 8, so the last id and the running motion now differ: 8 against 7.
  ExpectOutcome(StatusAfter("RUN 8 1 800 400 5000"), {"JOG", "BUSY_OR_BUTTON", 8, 7});
  KeepAt(started + 600);
  EXPECT_EQ(vb::View().lastKeepMs, started + 600);
  // 900 ms after the start is past the original lease, which ended at 750, but inside the renewed
  // one, which lasts until 1350. The motion can be alive only because of the KEEP.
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
  EXPECT_NE(trace.after.lastKeepMs, trace.before.lastKeepMs);
  // stopReason is a C string pointer, so this compares addresses: the field must still point to
  // the same word as before.
  EXPECT_EQ(trace.after.stopReason, trace.before.stopReason);
  EXPECT_EQ(trace.after.lastCommandId, 7U);
  EXPECT_EQ(trace.after.motorMode, MODE_JOG);
}

// A KEEP that matches no running motion does nothing at all.
TEST_F(KeepTest, MismatchedKeepLeavesNoTrace) {
  Boot();
  StartMotion7();
  // The ids lie just below and just above 7, start with the same digit, or are the largest
  // possible. They are well formed, unlike KEEP 0, which stops a motion as BAD_COMMAND. They do
  // not renew the lease, so the loop has to finish within the one given at the start.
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
  // Before any motion has run, the reason must stay BOOT and the mode RELEASED, so an unmatched
  // KEEP is neither an error nor a stop.
  Trace trace = Quiet("KEEP 1\n");
  EXPECT_STREQ(trace.after.stopReason, "BOOT");
  EXPECT_EQ(trace.after.motorMode, MODE_RELEASED);
  const std::uint32_t started = StartMotion7();
  // 800 ms without a renewal is past the 750 ms lease. The KEEP that follows names the right
  // motion but comes too late, and must change neither the mode nor the lease time.
  hostlink::RunUntilTick(started + 800);
  ASSERT_STREQ(vb::View().stopReason, "LEASE_EXPIRED");
  trace = Quiet("KEEP 7\n");
  EXPECT_EQ(trace.after.motorMode, MODE_HOLD);
  EXPECT_EQ(trace.after.lastKeepMs, started);
  EXPECT_STREQ(trace.after.stopReason, "LEASE_EXPIRED");
}

// ----- random lines against a model -----

// The controller as the command rules see it, kept by a model of those rules written here.
struct Model {
  // The initial values are the state expected after Boot. The random test compares them with the
  // controller before its first line, so a changed default has to be changed here too.
  std::uint8_t mode = MODE_RELEASED;
  // Highest id consumed so far. Commands other than STOP and KEEP need a larger one, so after boot
  // id 1 is the first that works.
  std::uint32_t last = 0;
  // Id of the running motion, or 0 when none is running. It can be lower than last after a start
  // was refused as busy.
  std::uint32_t motion = 0;
  // Bounds the travel on both sides, from -limit to +limit.
  std::int32_t limit = 2000;
  std::int32_t origin = 0;
  std::string reason = "BOOT";

  bool Moving() const { return mode == MODE_JOG || mode == MODE_LOAD; }
  // Ends a motion in HOLD and clears its id. The last id is left alone, so callers that consume an
  // id set it themselves.
  void Stop(const char *why) {
    mode = MODE_HOLD;
    motion = 0;
    reason = why;
  }
  // A refused line stops a running motion. When idle it changes only the reason, so RELEASED stays
  // RELEASED.
  void Refuse() {
    if (Moving()) {
      Stop("BAD_COMMAND");
    } else {
      reason = "BAD_COMMAND";
    }
  }
};

// A number is an optional sign and decimal digits, from -2147483647 to 2147483647.
bool ModelNumber(const std::string &token, std::int32_t *value) {
  // Skips one leading sign. For an empty token the index is 0, which equals its size, so the next
  // line refuses it together with a sign that has no digits.
  std::size_t i = token.empty() || (token[0] != '+' && token[0] != '-') ? 0 : 1;
  if (i == token.size()) return false;
  // 64 bits are enough because the bound is checked after each digit. Before a multiplication the
  // magnitude is at most 2147483647, so the next value stays below 21474836480.
  std::int64_t magnitude = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    magnitude = magnitude * 10 + (token[i] - '0');
    // The bound applies to the magnitude before the sign is put on, so -2147483648 is refused
    // although it would fit in 32 bits. Leading zeros keep the magnitude at 0 and do no harm.
    if (magnitude > 2147483647) return false;
  }
  *value = static_cast<std::int32_t>(token[0] == '-' ? -magnitude : magnitude);
  return true;
}

std::vector<std::string> ModelTokens(const std::string &line) {
  std::vector<std::string> tokens;
  std::string token;
  // The added space closes the last token, so no extra step is needed after the loop. "  STOP   5
  // " gives STOP and 5, because runs of spaces produce no empty tokens.
  for (const char c : line + " ") {
    if (c != ' ') {
      token.push_back(c);
    } else if (!token.empty()) {
      tokens.push_back(token);
      token.clear();
    }
  }
  return tokens;
}

bool InRange(std::int32_t v, std::int32_t low, std::int32_t high) {
  return v >= low && v <= high;
}

// RUN and LOAD: ranges first, then the id, then busy and the travel bound. arg[k] belongs to
// token k + 1, so arg[0] is the id.
void ModelStart(Model &m, const std::vector<std::int32_t> &arg, bool load, std::int32_t position) {
  // ModelLine has already refused ids of 0 or less, so the conversion to unsigned keeps the value.
  const std::uint32_t id = static_cast<std::uint32_t>(arg[0]);
  if (arg[1] != 1 && arg[1] != -1) return m.Refuse();
  // Only the rate range depends on the command. A rate of 51 is refused for LOAD and accepted for
  // RUN.
  if (!InRange(arg[2], 1, load ? 50 : 2000) || !InRange(arg[3], 1, 20000) ||
      !InRange(arg[4], 100, 30000)) {
    return m.Refuse();
  }
  // Equal counts as stale, so an id works once. The last id and a running motion stay as they are.
  if (id <= m.last) {
    m.reason = "STALE_ID";
    return;
  }
  // The id is consumed before the busy and travel checks. RUN 11 during motion 10 is therefore
  // refused but leaves the last id at 11, and sending it again gives STALE_ID.
  m.last = id;
  if (m.Moving()) {
    m.reason = "BUSY_OR_BUTTON";
  } else if ((arg[1] > 0 && position >= m.limit) || (arg[1] < 0 && position <= -m.limit)) {
    // Only a start that leads further out is refused. At position 3 with limit 3, direction 1 ends
    // here while -1 goes on to start.
    m.reason = "TRAVEL_LIMIT";
  } else {
    m.mode = load ? MODE_LOAD : MODE_JOG;
    m.motion = id;
    m.reason = "STARTED";
  }
}

// RELEASE, ZERO and LIMIT: refused as stale first.
void ModelIdCommand(Model &m, const std::string &word, const std::vector<std::int32_t> &arg,
                    std::int32_t position) {
  const std::uint32_t id = static_cast<std::uint32_t>(arg[0]);
  // Stale comes before the range of LIMIT. With last id 10, LIMIT 3 20001 gives STALE_ID and LIMIT
  // 11 20001 gives BAD_COMMAND.
  if (id <= m.last) {
    m.reason = "STALE_ID";
  } else if (word == "RELEASE") {
    // RELEASE is handled ahead of the moving check because it is the one command here that is
    // allowed during a motion, which it ends.
    m.last = id;
    m.mode = MODE_RELEASED;
    m.motion = 0;
    m.reason = "RELEASED";
  } else if (m.Moving()) {
    // ZERO and LIMIT stop a running motion and do not consume their id. ZERO 12 during motion 10
    // leaves HOLD with last id 10.
    m.Refuse();
  } else if (word == "ZERO") {
    m.last = id;
    m.origin = position;
    m.reason = "REFERENCE_SET";
  } else if (!InRange(arg[1], 1, 20000) || position > arg[1] || position < -arg[1]) {
    // Reached for a bound outside 1 to 20000 or one that would leave the present position outside.
    // The old limit and the last id are kept, so the same id can be used again.
    m.Refuse();
  } else {
    m.last = id;
    m.limit = arg[1];
    m.reason = "CONFIGURED";
  }
}

// Applies one line to the model. The position is passed in because the model does not track it,
// and only the travel check, ZERO and LIMIT use it.
void ModelLine(Model &m, const std::string &line, std::int32_t position) {
  const std::vector<std::string> t = ModelTokens(line);
  if (t.empty()) return;
  // Eight tokens or more are refused whatever the word is, so even "HELLO 1 2 3 4 5 6 7" stops a
  // motion as BAD_COMMAND instead of CONNECTED.
  if (t.size() >= 8) return m.Refuse();
  // HELLO and STATUS have no id, so they must be handled before the check that demands one. HELLO
  // in an idle controller keeps the old reason.
  if (t.size() == 1 && t[0] == "HELLO") {
    if (m.Moving()) m.Stop("CONNECTED");
    return;
  }
  if (t.size() == 1 && t[0] == "STATUS") return;
  std::vector<std::int32_t> arg(t.size() - 1, 0);
  // The arguments are read as numbers before the word is looked at. An unknown word and a bad
  // number have the same effect, so the order does not show.
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!ModelNumber(t[i], &arg[i - 1])) return m.Refuse();
  }
  // Each remaining command needs a positive id first. This includes KEEP, so KEEP 0 stops a motion
  // while KEEP with another motion's id does nothing.
  if (arg.empty() || arg[0] <= 0) return m.Refuse();
  const std::string &word = t[0];
  const std::size_t n = t.size();
  // The model does not hold the lease, so a well-formed KEEP changes nothing here, whether it
  // matches or not.
  if (word == "KEEP" && n == 2) return;
  if (word == "STOP" && n == 2) {
    // STOP is not refused as stale and may only raise the last id. With last id 10, STOP 3 leaves
    // 10 and STOP 12 gives 12.
    m.last = std::max(m.last, static_cast<std::uint32_t>(arg[0]));
    return m.Stop("STOPPED");
  }
  // The count includes the word itself, so six tokens mean an id and four further arguments.
  // ModelStart relies on this when it reads arg[4].
  if ((word == "RUN" || word == "LOAD") && n == 6) {
    return ModelStart(m, arg, word == "LOAD", position);
  }
  if (((word == "RELEASE" || word == "ZERO") && n == 2) || (word == "LIMIT" && n == 3)) {
    return ModelIdCommand(m, word, arg, position);
  }
  // Unknown words, wrong case and known words with a wrong token count end up here.
  m.Refuse();
}

// Random command lines, mostly near the boundaries, with ids picked around "last".
class LineMaker {
 public:
  // The lines depend only on the seed and on the model's state, so a failing seed can be replayed.
  // The unsigned arithmetic may wrap, which is well defined.
  explicit LineMaker(std::uint32_t seed) : state_(seed * 2654435761U + 1U) {}

  // Lines with the largest ids come only once `late` is set: after one of them nearly every
  // line is stale.
  std::string Make(const Model &m, bool late) {
    // Repeated words act as weights: RUN has four of the 18 places and STOP has two. The empty
    // word stands for a blank line.
    static const char *const kWords[] = {"RUN",  "RUN",    "RUN",     "RUN",  "LOAD",  "LOAD",
                                         "STOP", "STOP",   "RELEASE", "ZERO", "LIMIT", "LIMIT",
                                         "KEEP", "STATUS", "HELLO",   "run",  "FOO",   ""};
    // Usual token count, including the word, for the entry at the same place in kWords. Both
    // arrays and the 18 given to Pick have to change together.
    static const std::size_t kCounts[] = {6, 6, 6, 6, 6, 6, 2, 2, 2, 2, 3, 3, 2, 1, 1, 6, 2, 0};
    const std::size_t w = Pick(18);
    // About one line in 16 gets a random count from 0 to 8, which covers missing and surplus
    // arguments and the limit on tokens.
    const std::size_t count = Pick(16) == 0 ? Pick(9) : kCounts[w];
    std::vector<std::string> tokens;
    if (count > 0) tokens.push_back(kWords[w]);
    if (count > 1) tokens.push_back(Id(m, late));
    // Tokens after the id follow the order direction, rate, steps, time budget, and start again
    // with direction if there are more. LIMIT uses its own kind instead.
    for (std::size_t k = 2; k < count; ++k)
      tokens.push_back(Arg(kWords[w] == std::string("LIMIT") ? 4 : (k - 2) % 4));
    // None to two spaces in front and one or two after each token exercise the splitting without
    // changing the meaning of the line.
    std::string line(Pick(3), ' ');
    for (const std::string &token : tokens)
      line += token + std::string(1 + Pick(2), ' ');
    return line;
  }

 private:
  // An argument of kind 0 direction, 1 rate, 2 steps, 3 time budget, 4 limit; mostly valid.
  std::string Arg(std::size_t kind) {
    // Indexed by kind, and valid for RUN or LIMIT. A rate of 2000 is still out of range for LOAD,
    // and a small limit may be refused because of the present position.
    static const char *const kValid[5][4] = {{"1", "-1", "+1", "-01"},
                                             {"1", "25", "50", "2000"},
                                             {"400", "20000", "007", "1"},
                                             {"5000", "30000", "100", "+5000"},
                                             {"1", "3", "150", "20000"}};
    // Values just outside the ranges, wrong signs and tokens that are not numbers. The rate 51 is
    // wrong only for LOAD, whose maximum is 50.
    static const char *const kInvalid[5][4] = {{"0", "2", "-2", "1x"},
                                               {"0", "51", "2001", "-5"},
                                               {"0", "20001", "-400", "400x"},
                                               {"99", "30001", "1e3", "2147483648"},
                                               {"0", "20001", "-150", "-2147483648"}};
    return Pick(16) == 0 ? kInvalid[kind][Pick(4)] : kValid[kind][Pick(4)];
  }
  std::string Id(const Model &m, bool late) {
    // Signed and 64 bits wide, so last - 1 gives -1 after boot instead of wrapping to a huge
    // number.
    const std::int64_t last = m.last;
    // Seven of the 16 outcomes are special cases. The other nine give a fresh id, one to three
    // above the last, so that enough commands get past the stale check.
    switch (Pick(16)) {
      case 0:
        return std::to_string(last);
      case 1:
        return std::to_string(last - 1);
      case 2:
        // The running motion's id, which KEEP has to match. With no motion this is 0, which is
        // refused.
        return std::to_string(m.motion);
      case 3:
        return "0";
      case 4:
        return "-" + std::to_string(last + 1);
      case 5:
        return late ? "2147483647" : "2147483648";
      case 6:
        return "0" + std::to_string(last + 2);
      default:
        return std::to_string(last + 1 + static_cast<std::int64_t>(Pick(3)));
    }
  }
  std::size_t Pick(std::size_t n) {
    // A linear congruential step. The result is taken from the upper 16 bits because the low bits
    // of such a generator repeat after short periods. n must not be 0.
    state_ = state_ * 1103515245U + 12345U;
    return (state_ >> 16) % n;
  }
  std::uint32_t state_;
};

// The fields a line can change, as the model and as the controller hold them.
struct Seen {
  std::uint8_t mode;
  std::uint32_t last;
  std::uint32_t motion;
  std::int32_t limit;
  std::int32_t origin;
  // Held as a std::string so that comparing two Seen values compares the text, although the
  // controller's view holds a C string pointer.
  std::string reason;
  bool operator==(const Seen &) const = default;
};

// Both SeenOf functions fill the fields by position, so their order has to match the declaration
// of Seen. Several fields share a type, and a swap would still compile.
Seen SeenOf(const Model &m) {
  return {m.mode, m.last, m.motion, m.limit, m.origin, m.reason};
}
Seen SeenOf(const ControllerView &v) {
  return {v.motorMode, v.lastCommandId, v.motionId, v.travelLimit, v.displayOrigin, v.stopReason};
}

void PrintTo(const Seen &s, std::ostream *os) {
  *os << "mode " << int{s.mode} << " last " << s.last << " motion " << s.motion << " limit "
      << s.limit << " origin " << s.origin << " reason " << s.reason;
}

// The ways a motion ends without a line (the lease is renewed before every line).
bool EndsByItself(const std::string &reason) {
  // LEASE_EXPIRED is left out on purpose: a lease that lapses in spite of the renewals makes the
  // test fail instead of being accepted.
  return reason == "TIME_LIMIT" || reason == "PULSE_LIMIT" || reason == "TRAVEL_LIMIT";
}

class RandomLinesTest : public hostlink::LinkTest,
                        public ::testing::WithParamInterface<std::uint32_t> {};

// Each line's effect on mode, ids, limit, origin and reason equals the model's. A motion may
// also end by itself (time budget, travel bound) while a line is on its way; then the line
// is judged from the stopped state.
TEST_P(RandomLinesTest, EveryLineActsAsTheRulesSay) {
  Boot();
  Model model;
  LineMaker maker(GetParam());
  for (int i = 0; i < 150; ++i) {
    // The KEEP goes out before the snapshot is taken, so a motion that ends while it is being sent
    // is already visible in that snapshot.
    if (model.Moving()) hostlink::Feed("KEEP " + std::to_string(model.motion) + "\n");
    const ControllerView before = vb::View();
    // Takes over an ending that happened between lines. Only a change to HOLD with one of the
    // known reasons is accepted, and other differences fail the comparison that follows.
    if (model.Moving() && before.motorMode == MODE_HOLD && EndsByItself(before.stopReason)) {
      model.Stop(before.stopReason);
    }
    ASSERT_EQ(SeenOf(model), SeenOf(before)) << "before line " << i;
    // The last 20 of the 150 lines may use id 2147483647. Once it is consumed, the commands that
    // need a fresh id can no longer succeed.
    const std::string line = maker.Make(model, i >= 130);
    hostlink::Feed(line + "\n");
    const ControllerView after = vb::View();
    Model expected = model;
    ModelLine(expected, line, before.commandedPosition);
    // A mismatch is given a second chance only if a motion was running, because only then can the
    // state have changed while the line was on its way.
    if (SeenOf(expected) != SeenOf(after) && model.Moving()) {
      Model stoppedFirst = model;
      // The placeholder shows whether the line sets a reason of its own. STOP replaces it, while
      // STATUS leaves it in place.
      stoppedFirst.Stop("(by itself)");
      // Uses the position after the line, because the motion went on for a while after the first
      // snapshot. ZERO, for example, has to record the place where it stopped.
      ModelLine(stoppedFirst, line, after.commandedPosition);
      if (stoppedFirst.reason == "(by itself)" && EndsByItself(after.stopReason)) {
        stoppedFirst.reason = after.stopReason;
      }
      // The second reading is adopted only if it explains the whole state. Otherwise the first one
      // stays and the assertion below reports the difference from it.
      if (SeenOf(stoppedFirst) == SeenOf(after)) expected = stoppedFirst;
    }
    ASSERT_EQ(SeenOf(expected), SeenOf(after)) << "line " << i << ": \"" << line << "\"";
    // The model goes on from its own prediction, which was just shown to equal the controller's
    // state in the compared fields.
    model = expected;
  }
}

// The upper end of Range is excluded, so the seeds are 1 to 12, which makes 1800 random lines in
// all.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomLinesTest, ::testing::Range(1U, 13U));

} // namespace
