// Outgoing frames on the real serial path: boot and hello frames, the period, and the pace.
#include <cstdint>
#include <string>
#include <vector>

#include "host_link.h"

namespace {

using hostlink::ExpectOutcome;
using hostlink::Formatting;
using hostlink::Frame;
using hostlink::kBootFrame;
using hostlink::kCharCycles;
using hostlink::kHelloFrame;

class TelemetryTest : public hostlink::LinkTest {
 protected:
  // The ticks at which status frames were formatted, in order.
  static std::vector<std::uint32_t> StatusTicks() {
    std::vector<std::uint32_t> ticks;
    for (const Formatting &f : hostlink::recorder.formattings) {
      if (!hostlink::IsHelloState(f)) ticks.push_back(f.state.lastStatusMs);
    }
    return ticks;
  }
  // Stop-bit gaps between the bytes of one frame.
  static std::vector<std::uint64_t> ByteGaps(const Frame &frame) {
    const std::vector<vb::TxByte> &log = vb::TxLog();
    std::size_t last = 0;
    while (log[last].cycle != frame.endCycle) {
      ++last;
    }
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = last + 1 - frame.text.size(); i < last; ++i) {
      gaps.push_back(log[i + 1].cycle - log[i].cycle);
    }
    return gaps;
  }
};

// Right after reset, unasked: the boot status frame, and then only status frames.
TEST_F(TelemetryTest, BootFrameComesUnaskedAndNoHelloFollows) {
  Boot();
  const std::vector<Frame> boot = hostlink::Frames();
  ASSERT_EQ(boot.size(), 1U);
  EXPECT_EQ(boot[0].text.size(), 157U);
  EXPECT_EQ(boot[0].text, kBootFrame);
  EXPECT_EQ(boot[0].at.state.motorMode, MODE_RELEASED);
  hostlink::RunMs(500);
  const std::vector<Frame> frames = hostlink::Frames();
  EXPECT_GE(frames.size(), 5U);
  for (const Frame &frame : frames)
    EXPECT_EQ(frame.text, kBootFrame);
}

// HELLO: the hello frame, then at once (not after the period) a status frame; the hello frame
// does not restart the period.
TEST_F(TelemetryTest, HelloGivesHelloThenStatusAtOnce) {
  Boot();
  hostlink::RunMs(30); // transmitter idle
  hostlink::Feed("HELLO\n");
  ASSERT_TRUE(hostlink::AwaitFrame(3, 300).has_value());
  const std::vector<Frame> frames = hostlink::Frames();
  EXPECT_EQ(frames[1].text, kHelloFrame);
  EXPECT_EQ(frames[1].text.size(), 55U);
  EXPECT_EQ(frames[1].at.state.lastStatusMs, frames[0].at.tickMs) << "hello restarted the period";
  ExpectOutcome(frames[2], {"RELEASED", "BOOT"});
  EXPECT_LE(frames[2].at.tickMs - frames[1].at.tickMs, 5U) << "status waited after the hello";
  EXPECT_LT(frames[2].at.tickMs - frames[0].at.tickMs, 100U);
  EXPECT_EQ(frames[3].at.tickMs - frames[2].at.tickMs, 100U);
  EXPECT_FALSE(frames[3].IsHello());
}

// Two HELLOs before the hello frame is formatted give one hello frame.
TEST_F(TelemetryTest, TwoHellosBeforeFormattingGiveOneHelloFrame) {
  Boot();
  EnsureJustFormatted();
  const std::size_t first = hostlink::FormattedCount();
  hostlink::Feed("HELLO\nHELLO\n");
  hostlink::RunMs(400);
  const std::vector<Frame> frames = hostlink::Frames();
  ASSERT_GT(frames.size(), first + 1);
  EXPECT_TRUE(frames[first].IsHello());
  std::size_t hellos = 0;
  for (const Frame &frame : frames)
    hellos += frame.IsHello() ? 1U : 0U;
  EXPECT_EQ(hellos, 1U);
  ExpectOutcome(frames[first + 1], {"RELEASED", "BOOT"});
}

// A HELLO that comes after the hello frame was formatted is owed a hello frame of its own,
// which still goes before the pending status frame.
TEST_F(TelemetryTest, HelloAfterTheHelloFrameWasFormattedGetsAnother) {
  Boot();
  hostlink::RunMs(30); // transmitter idle
  hostlink::Feed("HELLO\n");
  ASSERT_TRUE(hostlink::IsHelloState(hostlink::LastFormatting()));
  hostlink::Feed("HELLO\n"); // 0.5 ms, well within the 4.8 ms of the first hello frame
  ASSERT_TRUE(hostlink::AwaitFrame(3, 300).has_value());
  const std::vector<Frame> frames = hostlink::Frames();
  EXPECT_EQ(frames[1].text, kHelloFrame);
  EXPECT_EQ(frames[2].text, kHelloFrame);
  ExpectOutcome(frames[3], {"RELEASED", "BOOT"});
  EXPECT_LT(frames[3].at.tickMs - frames[0].at.tickMs, 100U);
}

// HELLO during a motion ends it with CONNECTED; the hello frame still comes first.
TEST_F(TelemetryTest, HelloDuringMotionEndsItConnected) {
  Boot();
  ExpectOutcome(StatusAfter("RUN 10 1 800 400 5000"), {"JOG", "STARTED", 10, 10});
  const std::optional<Frame> hello = Exchange("HELLO");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->text, kHelloFrame);
  ExpectOutcome(hostlink::AwaitFrame(hello->index + 1), {"HOLD", "CONNECTED", 10});
  EXPECT_EQ(vb::PinLevel(vb::Pin::Enable), 0) << "the driver must stay energised";
}

// With nothing changing a status frame is formatted exactly 100 ms after the previous one:
// not at 99 ms, also when the tick wraps in between.
class PeriodTest : public TelemetryTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PeriodTest, StatusEvery100Ms) {
  vb::Options options;
  options.startTickMs = GetParam();
  Boot(options);
  const std::uint32_t boot = hostlink::recorder.formattings[0].state.lastStatusMs;
  hostlink::RunUntilTick(boot + 99);
  hostlink::RunUntilTick(boot + 100); // the first access of tick boot + 100
  EXPECT_EQ(hostlink::FormattedCount(), 1U) << "formatted before 100 ms";
  hostlink::RunMs(400);
  const std::vector<std::uint32_t> ticks = StatusTicks();
  ASSERT_GE(ticks.size(), 5U);
  bool wrapped = false;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i] - ticks[i - 1], 100U) << "frame " << i;
    wrapped = wrapped || ticks[i] < ticks[i - 1];
  }
  if (GetParam() > 0xFFFFF000U) {
    EXPECT_TRUE(wrapped) << "the tick did not wrap";
  }
}

INSTANTIATE_TEST_SUITE_P(StartTicks, PeriodTest,
                         ::testing::Values(0U, 123456U, 0xFFFFFFFFU - 50U, 0xFFFFFFFFU - 150U,
                                           0xFFFFFFFFU - 5U));

// Changes made while a frame is being sent give exactly one further frame, formatted as soon
// as that one is out and showing the state of its own formatting.
TEST_F(TelemetryTest, ChangesDuringAFrameGiveOneFurtherFrame) {
  Boot();
  EnsureJustFormatted();
  const std::size_t inFlight = hostlink::FormattedCount() - 1;
  hostlink::Feed("STOP 5\nLIMIT 6 500\nZERO 7\n");
  ASSERT_TRUE(hostlink::AwaitFrame(inFlight + 2, 300).has_value());
  const std::vector<Frame> frames = hostlink::Frames();
  const Frame &sent = frames[inFlight];
  const Frame &next = frames[inFlight + 1];
  EXPECT_EQ(sent.text, kBootFrame) << "the frame in flight must keep its own values";
  ExpectOutcome(next, {"HOLD", "REFERENCE_SET", 7, 0, 500});
  // The last byte is handed over two character times before its stop bit ends.
  EXPECT_LE(sent.endCycle - next.at.cycle, 2 * kCharCycles) << "not formatted once it could be";
  EXPECT_EQ(frames[inFlight + 2].at.tickMs - next.at.tickMs, 100U) << "more than one frame";
}

// A frame owed while a step pulse is high is formatted only after the pulse has ended.
TEST_F(TelemetryTest, FrameOwedDuringAPulseWaitsForItsEnd) {
  Boot();
  ExpectOutcome(StatusAfter("RUN 7 1 7 100 5000"), {"JOG", "STARTED", 7, 7});
  hostlink::Feed("STATUS");
  ASSERT_TRUE(hostlink::RunUntil(
      [] {
        const ControllerView view = vb::View();
        return vb::PinLevel(vb::Pin::Step) == 1 && view.txOffset == view.txLength;
      },
      700));
  // The line feed lands while the pass that follows the rising edge is slowed down, so the
  // STATUS line runs while STEP is still high.
  vb::SendByte('\n');
  vb::SetAccessCost(20000);
  const std::size_t before = hostlink::FormattedCount();
  ASSERT_TRUE(hostlink::RunUntil([] { return vb::View().statusPending; }, 10));
  vb::SetAccessCost(20);
  ASSERT_EQ(vb::PinLevel(vb::Pin::Step), 1) << "the frame was not owed while the pulse was high";
  ASSERT_TRUE(hostlink::AwaitFormatting(10));
  ASSERT_EQ(hostlink::FormattedCount(), before + 1);
  const Formatting &formatted = hostlink::LastFormatting();
  EXPECT_EQ(formatted.stepLevel, 0);
  const vb::Edge *fall = nullptr;
  for (const vb::Edge &edge : vb::Edges()) {
    if (edge.pin == vb::Pin::Step && edge.level == 0) fall = &edge;
  }
  ASSERT_NE(fall, nullptr);
  EXPECT_GT(formatted.cycle, fall->cycle);
}

// No frame is formatted while STEP is high, however many are asked for during a fast motion;
// a frame already formatted keeps going out at the line's pace between and during pulses.
TEST_F(TelemetryTest, FramesBetweenPulsesOfAFastMotion) {
  Boot();
  ExpectOutcome(StatusAfter("RUN 1 1 2000 20000 30000"), {"JOG", "STARTED", 1, 1});
  for (int i = 0; i < 60; ++i) {
    vb::Send(i % 20 == 19 ? "KEEP 1\n" : "STATUS\n");
    hostlink::RunMs(10);
  }
  ASSERT_EQ(vb::View().motorMode, MODE_JOG);
  const std::vector<Frame> frames = hostlink::Frames();
  ASSERT_GT(frames.size(), 30U);
  std::size_t pulses = 0;
  for (const vb::Edge &edge : vb::Edges()) {
    pulses += edge.pin == vb::Pin::Step && edge.level == 1 ? 1U : 0U;
  }
  EXPECT_GT(pulses, 150U);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    for (const std::uint64_t gap : ByteGaps(frames[i]))
      EXPECT_EQ(gap, kCharCycles);
  }
  // TearDown holds each formatting to STEP low and each frame to the state it came from.
}

// With fast passes the bytes of a frame leave back to back, one character time apart.
TEST_F(TelemetryTest, BytesLeaveAtTheLinePace) {
  Boot();
  const Frame boot = hostlink::Frames()[0];
  const std::vector<std::uint64_t> gaps = ByteGaps(boot);
  ASSERT_EQ(gaps.size(), 156U);
  for (const std::uint64_t gap : gaps)
    EXPECT_EQ(gap, kCharCycles);
  EXPECT_EQ(vb::TdrOverwrites(), 0U);
}

// With passes slower than a character time the transmitter gets one byte per pass: the bytes
// leave at the pace of the passes, never two in one pass.
TEST_F(TelemetryTest, OneBytePerPassWhenPassesAreSlow) {
  Boot();
  EnsureJustFormatted();
  const std::size_t next = hostlink::FormattedCount();
  hostlink::Feed("STATUS\n"); // at the usual pace: slow passes would overrun the receiver
  vb::SetAccessCost(1500);
  const std::optional<Frame> frame = hostlink::AwaitFrame(next, 500);
  vb::SetAccessCost(20);
  ASSERT_TRUE(frame.has_value());
  const std::vector<std::uint64_t> gaps = ByteGaps(*frame);
  std::size_t slower = 0;
  for (const std::uint64_t gap : gaps) {
    EXPECT_GE(gap, kCharCycles);
    slower += gap > kCharCycles ? 1U : 0U;
  }
  EXPECT_EQ(slower, gaps.size()) << "bytes went out faster than one per pass";
  EXPECT_EQ(hostlink::recorder.maxTdrWritesPerPass, 1U);
  EXPECT_EQ(vb::TdrOverwrites(), 0U);
}

} // namespace
