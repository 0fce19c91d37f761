// Outgoing frames: status and hello text, byte for byte, and the bound on their length.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "main.h" // MotorMode, REASON_* words
#include "wire.h" // Frame_FormatStatus, Frame_FormatHello

namespace {

constexpr std::size_t kFrameBuffer = 320U; // room for any frame, for snprintf

// The frame's text, its pieces one after another. The transmitter stops at the first empty
// piece, so only the last may be one: an empty piece before it would cut the frame short.
std::string Text(FramePieces pieces) {
  std::string text;
  for (std::size_t i = 0U; i < pieces.size(); ++i) {
    const bool last = i + 1U == pieces.size();
    EXPECT_EQ(pieces[i].empty(), last) << "piece " << i << " of " << pieces.size();
    text += pieces[i];
  }
  return text;
}

// A frame written from scratch, as the first after reset.
std::string Format(const StatusValues &values) {
  StatusText text{};
  const FramePieces pieces = Frame_FormatStatus(text, values);
  EXPECT_EQ(Frame_Length(pieces), Text(pieces).size());
  return Text(pieces);
}

StatusValues BootValues() {
  return StatusValues{MODE_RELEASED, 0, 0, 2000, 0U, 0U, 0U, 0U, 0U, REASON_BOOT};
}

TEST(StatusFrame, BootFrameIsExact) {
  const std::string expected =
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"RELEASED\",\"position\":0,\"origin\":0,"
      "\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,\"motion\":0,\"last\":0,"
      "\"reason\":\"BOOT\"}\n";
  ASSERT_EQ(expected.size(), 157U);
  EXPECT_EQ(Format(BootValues()), expected);
}

// Every number at its widest and the longest mode and reason words: the longest frame there
// can be.
TEST(StatusFrame, LongestFrameIsExact) {
  const StatusValues widest{
      MODE_RELEASED, INT32_MIN,  INT32_MIN,  INT32_MIN,  UINT32_MAX,
      UINT32_MAX,    UINT32_MAX, UINT32_MAX, UINT32_MAX, REASON_BUSY_OR_BUTTON};
  const std::string expected =
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"RELEASED\",\"position\":-2147483648,"
      "\"origin\":-2147483648,\"limit\":-2147483648,\"rate\":4294967295,"
      "\"current\":4294967295,\"remaining\":4294967295,\"motion\":4294967295,"
      "\"last\":4294967295,\"reason\":\"BUSY_OR_BUTTON\"}\n";
  ASSERT_EQ(expected.size(), 239U);
  EXPECT_EQ(Format(widest), expected);
}

// A frame in the middle of a motion: signs, mixed widths and a moving mode.
TEST(StatusFrame, MotionFrameIsExact) {
  const StatusValues values{MODE_JOG, -150, 20, 20000,       800U,
                            325U,     17U,  7U, 2147483647U, REASON_STARTED};
  EXPECT_EQ(Format(values),
            "{\"type\":\"status\",\"protocol\":3,\"mode\":\"JOG\",\"position\":-150,"
            "\"origin\":20,\"limit\":20000,\"rate\":800,\"current\":325,\"remaining\":17,"
            "\"motion\":7,\"last\":2147483647,\"reason\":\"STARTED\"}\n");
}

TEST(StatusFrame, ModeNames) {
  struct Case {
    std::uint8_t mode;
    const char *name;
  };
  const Case cases[] = {{MODE_RELEASED, "RELEASED"}, {MODE_HOLD, "HOLD"}, {MODE_JOG, "JOG"},
                        {MODE_LOAD, "LOAD"},         {4U, "RELEASED"},    {255U, "RELEASED"}};
  for (const Case &c : cases) {
    StatusValues values = BootValues();
    values.mode = c.mode;
    const std::string frame = Format(values);
    const std::string expected = "{\"type\":\"status\",\"protocol\":3,\"mode\":\"" +
                                 std::string(c.name) + "\",\"position\":0,";
    EXPECT_EQ(frame.substr(0U, expected.size()), expected) << "mode " << int{c.mode};
  }
}

// Every reason word goes out as itself, so the frame can carry each of the sixteen.
TEST(StatusFrame, ReasonWordsAreTheirTexts) {
  struct Case {
    const char *reason;
    const char *text;
  };
  const Case cases[] = {{REASON_BOOT, "BOOT"},
                        {REASON_RELEASED, "RELEASED"},
                        {REASON_STALE_ID, "STALE_ID"},
                        {REASON_BUSY_OR_BUTTON, "BUSY_OR_BUTTON"},
                        {REASON_TRAVEL_LIMIT, "TRAVEL_LIMIT"},
                        {REASON_STARTED, "STARTED"},
                        {REASON_LEASE_EXPIRED, "LEASE_EXPIRED"},
                        {REASON_TIME_LIMIT, "TIME_LIMIT"},
                        {REASON_PULSE_LIMIT, "PULSE_LIMIT"},
                        {REASON_BUTTON_STOP, "BUTTON_STOP"},
                        {REASON_BAD_COMMAND, "BAD_COMMAND"},
                        {REASON_CONNECTED, "CONNECTED"},
                        {REASON_STOPPED, "STOPPED"},
                        {REASON_REFERENCE_SET, "REFERENCE_SET"},
                        {REASON_CONFIGURED, "CONFIGURED"},
                        {REASON_SERIAL_ERROR, "SERIAL_ERROR"}};
  for (const Case &c : cases) {
    StatusValues values = BootValues();
    values.reason = c.reason;
    const std::string tail = ",\"reason\":\"" + std::string(c.text) + "\"}\n";
    const std::string frame = Format(values);
    ASSERT_GE(frame.size(), tail.size());
    EXPECT_EQ(frame.substr(frame.size() - tail.size()), tail);
  }
}

// The frame format written as a printf format: an independent way to the same bytes.
std::string ReferenceStatus(const StatusValues &v, const char *mode) {
  char text[kFrameBuffer];
  std::snprintf(text, sizeof text,
                "{\"type\":\"status\",\"protocol\":3,\"mode\":\"%s\",\"position\":%ld,"
                "\"origin\":%ld,\"limit\":%ld,\"rate\":%lu,\"current\":%lu,\"remaining\":%lu,"
                "\"motion\":%lu,\"last\":%lu,\"reason\":\"%s\"}\n",
                mode, static_cast<long>(v.position), static_cast<long>(v.origin),
                static_cast<long>(v.limit), static_cast<unsigned long>(v.rateHz),
                static_cast<unsigned long>(v.currentHz), static_cast<unsigned long>(v.remaining),
                static_cast<unsigned long>(v.motionId), static_cast<unsigned long>(v.lastId),
                v.reason.data());
  return text;
}

// Numbers of every width, with the values where a digit is gained or lost most likely.
class NumberSource {
 public:
  std::uint32_t Unsigned() {
    if (Pick(0, 3) != 0) return static_cast<std::uint32_t>(random_());
    static const std::uint32_t kEdges[] = {0U,          1U,          9U,          10U,
                                           99U,         100U,        999999999U,  1000000000U,
                                           2147483647U, 2147483648U, 4294967294U, 4294967295U};
    return kEdges[Pick(0, 11)];
  }
  std::int32_t Signed() {
    const std::uint32_t magnitude = Unsigned() >> static_cast<unsigned>(Pick(0, 31));
    return static_cast<std::int32_t>(Pick(0, 1) == 0 ? magnitude : 0U - magnitude);
  }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::mt19937 random_{239U};
};

const char *const kReasons[] = {
    REASON_BOOT,         REASON_RELEASED,      REASON_STALE_ID,      REASON_BUSY_OR_BUTTON,
    REASON_TRAVEL_LIMIT, REASON_STARTED,       REASON_LEASE_EXPIRED, REASON_TIME_LIMIT,
    REASON_PULSE_LIMIT,  REASON_BUTTON_STOP,   REASON_BAD_COMMAND,   REASON_CONNECTED,
    REASON_STOPPED,      REASON_REFERENCE_SET, REASON_CONFIGURED,    REASON_SERIAL_ERROR};
const char *const kModes[] = {"RELEASED", "HOLD", "JOG", "LOAD"};

StatusValues RandomValues(NumberSource &numbers) {
  return StatusValues{static_cast<std::uint8_t>(numbers.Pick(0, 5)),
                      numbers.Signed(),
                      numbers.Signed(),
                      numbers.Signed(),
                      numbers.Unsigned(),
                      numbers.Unsigned(),
                      numbers.Unsigned(),
                      numbers.Unsigned(),
                      numbers.Unsigned(),
                      kReasons[numbers.Pick(0, 15)]};
}

std::string Expected(const StatusValues &values) {
  return ReferenceStatus(values, values.mode < 4U ? kModes[values.mode] : "RELEASED");
}

TEST(StatusFrame, MatchesPrintfFormatOnGeneratedValues) {
  NumberSource numbers;
  for (int n = 0; n < 100000; ++n) {
    const StatusValues values = RandomValues(numbers);
    ASSERT_EQ(Format(values), Expected(values));
  }
}

// Frame after frame into the same text, as the firmware writes them: a number is written
// again only when it changed, so each frame must still show every value of its own, whichever
// of them changed and whichever stayed, across one and two digits, longer ones and signs.
TEST(StatusFrame, EachFrameOfARunShowsItsOwnValues) {
  NumberSource numbers;
  StatusText text{};
  StatusValues values = RandomValues(numbers);
  for (int n = 0; n < 100000; ++n) {
    const StatusValues fresh = RandomValues(numbers);
    auto maybe = [&](auto &field, auto value) {
      if (numbers.Pick(0, 3) == 0) field = value;
    };
    maybe(values.mode, fresh.mode);
    maybe(values.position, fresh.position);
    maybe(values.origin, fresh.origin);
    maybe(values.limit, fresh.limit);
    maybe(values.rateHz, fresh.rateHz);
    maybe(values.currentHz, numbers.Pick(0, 1) == 0 ? fresh.currentHz % 150U : fresh.currentHz);
    maybe(values.remaining, numbers.Pick(0, 1) == 0 ? fresh.remaining % 150U : fresh.remaining);
    maybe(values.motionId, fresh.motionId);
    maybe(values.lastId, fresh.lastId);
    maybe(values.reason, fresh.reason);
    ASSERT_EQ(Text(Frame_FormatStatus(text, values)), Expected(values)) << "frame " << n;
  }
}

// A value that goes from a slot of its own to the table of short numbers and back, and
// between signs, shows its own text each time.
TEST(StatusFrame, ValuesMovingBetweenShortAndLong) {
  StatusText text{};
  StatusValues values = BootValues();
  for (const std::int32_t position : {0, 7, 123, 5, -5, -123, 99, 100, 10, 9, -1, 1000000, 0}) {
    values.position = position;
    values.rateHz = static_cast<std::uint32_t>(position) * 3U;
    const std::string frame = Text(Frame_FormatStatus(text, values));
    EXPECT_NE(frame.find(",\"position\":" + std::to_string(position) + ",\"origin\":0,"),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find(",\"rate\":" + std::to_string(values.rateHz) + ",\"current\":"),
              std::string::npos)
        << frame;
  }
}

TEST(HelloFrame, IsExact) {
  const std::string expected = "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
  ASSERT_EQ(expected.size(), 55U);
  EXPECT_EQ(Text(Frame_FormatHello()), expected);
  EXPECT_EQ(Frame_Length(Frame_FormatHello()), 55U);
}

} // namespace
