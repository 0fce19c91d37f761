// Line assembly on the real serial path: framing, bad bytes, long lines and receive errors.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "host_link.h"

namespace {

using testsupport::PrintTo;

using hostlink::ExpectOutcome;
using hostlink::Frame;
using hostlink::Outcome;

std::string Spaces(std::size_t n) {
  return std::string(n, ' ');
}

struct LineRow {
  const char *name;
  std::string bytes; // the line without its line feed
  Outcome want;
};

class LineTest : public hostlink::LinkTest, public ::testing::WithParamInterface<LineRow> {};

TEST_P(LineTest, LineGivesItsOutcome) {
  Boot();
  ExpectOutcome(StatusAfter(GetParam().bytes), GetParam().want);
}

const Outcome kStop5 = {"HOLD", "STOPPED", 5};
const Outcome kRefused = {"RELEASED", "BAD_COMMAND", 0};

// A 95-character line reaches the interpreter whole; a 96th character refuses the line, and
// its line feed does not execute the 95 characters stored before it.
INSTANTIATE_TEST_SUITE_P(
    Length, LineTest,
    ::testing::Values(LineRow{"Stop_spread_over_95", "STOP" + Spaces(90) + "5", kStop5},
                      LineRow{"Stop_padded_to_95", "STOP 5" + Spaces(89), kStop5},
                      LineRow{"Stop_padded_to_96", "STOP 5" + Spaces(90), kRefused},
                      LineRow{"Carriage_returns_do_not_count",
                              "STOP" + Spaces(45) + "\r\r\r\r\r" + Spaces(45) + "5", kStop5},
                      LineRow{"Stop_padded_to_400", "STOP 5" + Spaces(394), kRefused}),
    testsupport::CaseName<LineRow>);

// Only printable ASCII: control characters (tab and NUL included), DEL and bytes from 0x80
// refuse the line, even where the interpreter would take the byte as a delimiter.
INSTANTIATE_TEST_SUITE_P(
    Bytes, LineTest,
    ::testing::Values(
        LineRow{"Tab", "STOP 5\t", kRefused}, LineRow{"Tab_between", "STOP\t5", kRefused},
        LineRow{"Nul", std::string("STOP 5\0", 7), kRefused},
        LineRow{"Soh", "STOP 5\x01", kRefused}, LineRow{"Escape", "STOP 5\x1b", kRefused},
        LineRow{"Unit_separator", "STOP 5\x1f", kRefused}, LineRow{"Del", "STOP 5\x7f", kRefused},
        LineRow{"Byte_80", "STOP 5\x80", kRefused}, LineRow{"Byte_C3", "STOP 5\xc3", kRefused},
        LineRow{"Byte_FF", "STOP 5\xff", kRefused}, LineRow{"Bad_first", "\x80STOP 5", kRefused},
        LineRow{"Two_bad", "ST\x01OP\x02 5", kRefused},
        LineRow{"Skip_includes_carriage_return", "STOP 5\x01\rSTOP 6\r", kRefused},
        LineRow{"Carriage_return_inside", "ST\rOP 5", kStop5},
        LineRow{"Carriage_return_before_line_feed", "STOP 5\r", kStop5},
        LineRow{"Carriage_returns_everywhere", "\rSTOP\r \r5\r\r", kStop5},
        LineRow{"Tilde_is_stored", "STOP 5~", kRefused}),
    testsupport::CaseName<LineRow>);

class ReceiverTest : public hostlink::LinkTest {
 protected:
  void StartMotion10() {
    ExpectOutcome(StatusAfter("RUN 10 1 800 400 5000"), {"JOG", "STARTED", 10, 10});
  }
  // The first status frame formatted after send() has queued its bytes and they are handled.
  std::optional<Frame> StatusAfterBytes(const std::function<void()> &send) {
    EnsureJustFormatted();
    const std::size_t next = hostlink::FormattedCount();
    send();
    hostlink::Settle();
    return hostlink::AwaitFrame(next);
  }
};

// After a refused line the skip ends at its line feed and the next line is received whole.
TEST_F(ReceiverTest, LineAfterARefusedLineIsReceived) {
  Boot();
  ExpectOutcome(StatusAfter("STOP 5\x01\rSTOP 6\r"), kRefused);
  ExpectOutcome(StatusAfter("STOP 7"), {"HOLD", "STOPPED", 7});
}

// The second bad byte of a line, arriving after the refusal's frame, asks for nothing.
TEST_F(ReceiverTest, TwoBadBytesGiveOneRefusal) {
  Boot();
  ExpectOutcome(StatusAfterBytes([] { vb::Send("ST\x01"); }), kRefused);
  const Trace trace = Quiet("OP\x02 5\n");
  EXPECT_STREQ(trace.after.stopReason, "BAD_COMMAND");
  EXPECT_EQ(trace.after.lastCommandId, 0U);
  EXPECT_EQ(trace.after.motorMode, MODE_RELEASED);
}

// Empty lines and lines of spaces change nothing and ask for no frame, also during a motion
// (an empty line is no lease renewal).
TEST_F(ReceiverTest, EmptyLinesLeaveNoTrace) {
  const auto expectNoTrace = [this](const char *state) {
    for (const char *bytes : {"\n", "\r\n", "   \n", "\n\n", "\r\r\n\r\n"}) {
      SCOPED_TRACE(std::string(state) + ": " + bytes);
      const Trace trace = Quiet(bytes);
      EXPECT_EQ(trace.after.stopReason, trace.before.stopReason);
      EXPECT_EQ(trace.after.motorMode, trace.before.motorMode);
      EXPECT_EQ(trace.after.lastCommandId, trace.before.lastCommandId);
      EXPECT_EQ(trace.after.lastKeepMs, trace.before.lastKeepMs);
    }
  };
  Boot();
  ExpectOutcome(StatusAfter("STOP 5"), kStop5);
  expectNoTrace("idle");
  StartMotion10();
  expectNoTrace("moving");
  EXPECT_EQ(vb::View().motorMode, MODE_JOG);
}

struct StopRow {
  const char *name;
  std::string accepted; // bytes that leave the line being collected
  std::string trigger;  // the byte that refuses it
};

class StopAtByteTest : public ReceiverTest, public ::testing::WithParamInterface<StopRow> {};

// A bad byte or the 96th character during a motion ends the motion at that byte, before any
// line feed; the rest of the line, a whole command included, is skipped up to the line feed.
TEST_P(StopAtByteTest, MotionStopsAtTheByte) {
  Boot();
  StartMotion10();
  hostlink::Feed(GetParam().accepted);
  ASSERT_EQ(vb::View().motorMode, MODE_JOG) << "refused before the bad byte";
  ExpectOutcome(StatusAfterBytes([this] { vb::Send(GetParam().trigger); }),
                {"HOLD", "BAD_COMMAND", 10});
  const Trace trace = Quiet("STOP 11\n");
  EXPECT_STREQ(trace.after.stopReason, "BAD_COMMAND");
  EXPECT_EQ(trace.after.lastCommandId, 10U);
  ExpectOutcome(StatusAfter("STOP 12"), {"HOLD", "STOPPED", 12});
}

INSTANTIATE_TEST_SUITE_P(Moving, StopAtByteTest,
                         ::testing::Values(StopRow{"Byte_80", "KEEP 10", "\x80"},
                                           StopRow{"Tab", "KEEP 10", "\t"},
                                           StopRow{"Del", "KEEP 10", "\x7f"},
                                           StopRow{"Unit_separator", "KEEP 10", "\x1f"},
                                           StopRow{"Nul", "KEEP 10", std::string(1, '\0')},
                                           StopRow{"Char_96", "KEEP 10" + Spaces(88), " "}),
                         testsupport::CaseName<StopRow>);

// The last printable character, 0x7E, is stored like any other: the line is refused only when
// its line feed hands "KEEP 10~" to the interpreter.
TEST_F(ReceiverTest, TildeIsStoredNotRefusedAtTheByte) {
  Boot();
  StartMotion10();
  hostlink::Feed("KEEP 10~");
  EXPECT_EQ(vb::View().motorMode, MODE_JOG);
  EXPECT_EQ(vb::View().rxLength, 8U);
  ExpectOutcome(StatusAfter(""), {"HOLD", "BAD_COMMAND", 10});
}

// ----- receive errors -----

// Sends the bytes, marking byte number faulty (counted from 0) with the fault.
void SendWithFault(std::string_view bytes, std::size_t faulty, vb::LineFault fault) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    vb::SendByte(static_cast<std::uint8_t>(bytes[i]), i == faulty ? fault : vb::LineFault::None);
  }
}

struct FaultRow {
  const char *name;
  std::string bytes;
  std::size_t faulty;
  vb::LineFault fault;
};

class FaultTest : public ReceiverTest, public ::testing::WithParamInterface<FaultRow> {};

// While idle a receive error drops the line silently: no frame, reason and ids unchanged;
// the line after the skip works.
TEST_P(FaultTest, IdleErrorDropsTheLineSilently) {
  Boot();
  const FaultRow &row = GetParam();
  const Trace trace = Quiet([&row] { SendWithFault(row.bytes, row.faulty, row.fault); });
  EXPECT_STREQ(trace.after.stopReason, "BOOT");
  EXPECT_EQ(trace.after.lastCommandId, 0U);
  EXPECT_EQ(trace.after.motorMode, MODE_RELEASED);
  ExpectOutcome(StatusAfter("STOP 6"), {"HOLD", "STOPPED", 6});
}

// During a motion the same error ends it with SERIAL_ERROR, the line is still dropped, and
// the line after the skip works.
TEST_P(FaultTest, ErrorDuringMotionStopsIt) {
  Boot();
  StartMotion10();
  const FaultRow &row = GetParam();
  ExpectOutcome(StatusAfterBytes([&row] { SendWithFault(row.bytes, row.faulty, row.fault); }),
                {"HOLD", "SERIAL_ERROR", 10});
  ExpectOutcome(StatusAfter("STOP 11"), {"HOLD", "STOPPED", 11});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        // An error on the first byte of a line (between lines) costs the whole line.
        FaultRow{"Framing_first_byte", "STOP 5\n", 0, vb::LineFault::Framing},
        FaultRow{"Framing_middle", "STOP 5\n", 3, vb::LineFault::Framing},
        FaultRow{"Noise_first_byte", "STOP 5\n", 0, vb::LineFault::Noise},
        FaultRow{"Noise_middle", "STOP 5\n", 4, vb::LineFault::Noise}),
    testsupport::CaseName<FaultRow>);

// An error on a lone byte during a motion stops it even though no line is involved.
TEST_F(ReceiverTest, ErrorWithoutALineStopsTheMotion) {
  Boot();
  StartMotion10();
  ExpectOutcome(StatusAfterBytes([] { vb::SendByte('x', vb::LineFault::Noise); }),
                {"HOLD", "SERIAL_ERROR", 10});
  hostlink::Feed("\n");
  ExpectOutcome(StatusAfter("STOP 11"), {"HOLD", "STOPPED", 11});
}

// A byte that arrives damaged is never taken as data, not even when it reads as a line feed:
// it neither runs the line it would end nor ends the skip, so the skip runs on to the next
// intact line feed.
TEST_F(ReceiverTest, DamagedLineFeedNeitherRunsTheLineNorEndsTheSkip) {
  Boot();
  const Trace trace = Quiet([] {
    vb::Send("STOP 5");
    vb::SendByte('\n', vb::LineFault::Framing);
    vb::Send("STOP 6\n");
  });
  EXPECT_EQ(trace.after.lastCommandId, 0U);
  EXPECT_STREQ(trace.after.stopReason, "BOOT");
  ExpectOutcome(StatusAfter("STOP 7"), {"HOLD", "STOPPED", 7});
}

// The same wherever in a pass the damaged line feed lands, also between the pass's error test
// and its receive burst: the line it would end is never run. The landing point is swept
// across a whole pass of slowed-down accesses.
TEST_F(ReceiverTest, DamagedLineFeedNeverRunsTheLineWhereverItLands) {
  Boot();
  constexpr std::uint32_t kCost = 2000;
  for (std::uint64_t delay = 0; delay < 16 * kCost; delay += kCost / 2) {
    SCOPED_TRACE("landing " + std::to_string(delay) + " cycles into the pass");
    hostlink::Feed("STOP " + std::to_string(delay + 1));
    hostlink::RunPasses(1); // parked at the start of a pass
    vb::SetAccessCost(kCost);
    hostlink::RunCycles(delay);
    vb::SendByte('\n', vb::LineFault::Framing);
    hostlink::RunCycles(hostlink::kCharCycles + 20 * kCost);
    vb::SetAccessCost(20);
    hostlink::Feed("\n"); // an intact line feed ends the skip
    ASSERT_EQ(vb::View().lastCommandId, 0U) << "a line ended by a damaged byte was run";
  }
  EXPECT_STREQ(vb::View().stopReason, "BOOT");
  for (const Frame &frame : hostlink::Frames())
    EXPECT_EQ(frame.text, hostlink::kBootFrame);
}

class OverrunTest : public ReceiverTest, public ::testing::WithParamInterface<bool> {};

// Passes slower than two character times: bytes land while RXNE is still set and are lost
// with ORE. The controller handles that like any receive error.
TEST_P(OverrunTest, OverrunIsAReceiveError) {
  const bool moving = GetParam();
  Boot();
  if (moving) StartMotion10();
  EnsureJustFormatted();
  const std::size_t next = hostlink::FormattedCount();
  vb::SetAccessCost(3000);
  hostlink::Feed("STOP 5\n");
  vb::SetAccessCost(20);
  hostlink::RunPasses(3);
  ASSERT_GT(vb::RxLost(), 0U) << "no overrun was provoked";
  const ControllerView after = vb::View();
  EXPECT_EQ(after.lastCommandId, moving ? 10U : 0U) << "a line with lost bytes was executed";
  if (moving) {
    ExpectOutcome(hostlink::AwaitFrame(next), {"HOLD", "SERIAL_ERROR", 10});
  } else {
    EXPECT_STREQ(after.stopReason, "BOOT");
    EXPECT_FALSE(after.statusPending);
    for (const Frame &frame : hostlink::Frames())
      EXPECT_EQ(frame.text, hostlink::kBootFrame);
  }
  hostlink::Feed("\n"); // ends the skip if the line feed above was lost too
  ExpectOutcome(StatusAfter("STOP 11"), {"HOLD", "STOPPED", 11});
}

INSTANTIATE_TEST_SUITE_P(Overrun, OverrunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                           return std::string(row.param ? "Moving" : "Idle");
                         });

} // namespace
