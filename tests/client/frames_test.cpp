// Client frame parsing and command lines: typed values, protocol errors with the line text,
// range checks before sending.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "case_name.h"
#include "commands.h"
#include "errors.h"
#include "frames.h"
#include "text.h"

namespace {

using testsupport::PrintTo;

using fqclient::Frame;
using fqclient::Mode;
using fqclient::MotionKind;
using fqclient::MotionRequest;
using fqclient::ParseFrame;
using fqclient::ProtocolError;
using fqclient::Status;
using testsupport::CaseName;

// Frames as the controller writes them, values chosen at the edges of what it can report.
TEST(FrameParse, ControllerFramesBecomeTypedValues) {
  const Frame hello = ParseFrame(R"({"type":"hello","protocol":3,"firmware":"fen-quill-3"})");
  ASSERT_TRUE(std::holds_alternative<fqclient::Hello>(hello));
  EXPECT_EQ(std::get<fqclient::Hello>(hello), (fqclient::Hello{3, "fen-quill-3"}));

  const Frame status =
      ParseFrame(R"({"type":"status","protocol":3,"mode":"LOAD","position":-20000,"origin":20000,)"
                 R"("limit":20000,"rate":50,"current":50,"remaining":20000,"motion":2147483647,)"
                 R"("last":2147483647,"reason":"BUSY_OR_BUTTON"})");
  ASSERT_TRUE(std::holds_alternative<Status>(status));
  const Status expected{Mode::Load, -20000, 20000,       20000,       50,
                        50,         20000U, 2147483647U, 2147483647U, "BUSY_OR_BUTTON"};
  EXPECT_EQ(std::get<Status>(status), expected);
  EXPECT_TRUE(std::get<Status>(status).Moving());
}

// A frame built from these values: the twelve keys in order, as the controller writes them.
std::string StatusText(const char *mode, const char *numbers, const char *reason = "STARTED") {
  return std::string(R"({"type":"status","protocol":3,"mode":")") + mode + "\"," + numbers +
         R"(,"reason":")" + reason + "\"}";
}

// Values no controller sends: each beyond its range by one, "-0", a motion that does not fit
// its mode. Each is refused naming what is wrong.
TEST(FrameRefused, ValuesOutsideWhatTheControllerReports) {
  const struct {
    const char *mode;
    const char *numbers;
    const char *problem;
  } cases[] = {
      {"HOLD",
       R"("position":20001,"origin":0,"limit":20000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "\"position\" is out of range"},
      {"HOLD",
       R"("position":0,"origin":-20001,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "\"origin\" is out of range"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":0,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "\"limit\" is out of range"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":20001,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "\"limit\" is out of range"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":2001,"current":25,"remaining":1,"motion":1,"last":1)",
       "\"rate\" is out of range"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":4294967295,"remaining":1,"motion":1,"last":1)",
       "\"current\" is out of range"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":20001,"motion":0,"last":0)",
       "\"remaining\" is out of range"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":25,"remaining":1,"motion":2147483648,"last":2147483648)",
       "\"motion\" is out of range"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":4294967295)",
       "\"last\" is out of range"},
      {"HOLD",
       R"("position":-0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "\"-0\""},
      {"HOLD",
       R"("position":0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":-0)",
       "\"-0\""},
      {"HOLD",
       R"("position":2001,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0)",
       "outside the travel limit"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":2000,"rate":0,"current":0,"remaining":0,"motion":3,"last":3)",
       "do not fit its mode"},
      {"HOLD",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":0,"remaining":0,"motion":0,"last":3)",
       "do not fit its mode"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":25,"remaining":1,"motion":0,"last":3)",
       "do not fit its mode"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":25,"remaining":1,"motion":4,"last":3)",
       "do not fit its mode"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":801,"remaining":1,"motion":3,"last":3)",
       "do not fit its mode"},
      {"JOG",
       R"("position":0,"origin":0,"limit":2000,"rate":800,"current":0,"remaining":1,"motion":3,"last":3)",
       "do not fit its mode"},
      {"LOAD",
       R"("position":0,"origin":0,"limit":2000,"rate":51,"current":25,"remaining":1,"motion":3,"last":3)",
       "do not fit its mode"},
  };
  for (const auto &c : cases) {
    const std::string line = StatusText(c.mode, c.numbers);
    try {
      ParseFrame(line);
      ADD_FAILURE() << "accepted: " << line;
    } catch (const ProtocolError &e) {
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
  // A "-0" inside a string is text, not a number.
  EXPECT_NO_THROW(ParseFrame(R"({"type":"hello","protocol":3,"firmware":"fq:-0"})"));
}

// Text that would drive a terminal is refused: control bytes in the line, or decoded from
// the hello frame's escapes (a title change and a screen clear).
TEST(FrameRefused, ControlCharactersInTheLineOrTheFirmwareWord) {
  const std::string cases[] = {
      R"({"type":"hello","protocol":3,"firmware":"\u001b]0;owned\u0007\u001b[2J"})",
      R"({"type":"hello","protocol":3,"firmware":"fen\u009bquill"})",
      R"({"type":"hello","protocol":3,"firmware":"fen-quill-\u00e9"})",
      R"({"type":"hello","protocol":3,"firmware":""})",
      "{\"type\":\"hello\",\"protocol\":3,\r\"firmware\":\"fen-quill-3\"}",
      "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-\xC3\xA9\"}",
  };
  for (const std::string &line : cases) {
    EXPECT_THROW(ParseFrame(line), ProtocolError) << fqclient::Printable(line);
  }
}

struct BadFrame {
  const char *name;
  std::string line;
  const char *problem; // part of the error message
};

class FrameRefused : public testing::TestWithParam<BadFrame> {};

// Each refusal carries the line as received and names what is wrong with it.
TEST_P(FrameRefused, AsProtocolErrorWithTheLine) {
  const BadFrame &c = GetParam();
  try {
    ParseFrame(c.line);
    FAIL() << "accepted: " << c.line;
  } catch (const ProtocolError &e) {
    EXPECT_EQ(e.line(), c.line);
    EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
  }
}

const std::string kHead = R"({"type":"status","protocol":3,"mode":"HOLD","position":400,)";
const std::string kTail =
    R"("rate":0,"current":0,"remaining":0,"motion":0,"last":1,"reason":"PULSE_LIMIT"})";
const std::string kGood = kHead + R"("origin":0,"limit":2000,)" + kTail;

INSTANTIATE_TEST_SUITE_P(
    Lines, FrameRefused,
    testing::Values(
        BadFrame{"Garbage", "garbage", "not valid JSON"}, BadFrame{"Empty", "", "not valid JSON"},
        BadFrame{"CutShort", kGood.substr(0, 60), "not valid JSON"},
        BadFrame{"TrailingText", kGood + "x", "not valid JSON"},
        BadFrame{"Array", "[1,2]", "not a JSON object"},
        BadFrame{"UnknownType", R"({"type":"event","protocol":3})", "unknown frame type"},
        BadFrame{"OtherProtocol", R"({"type":"hello","protocol":4,"firmware":"x"})",
                 "protocol version"},
        BadFrame{"UnknownKey", kHead + R"("origin":0,"limit":2000,"extra":1,)" + kTail,
                 "unknown key \"extra\""},
        BadFrame{"MissingKey", kHead + R"("limit":2000,)" + kTail, "missing key \"origin\""},
        BadFrame{"RepeatedKey", kHead + R"("origin":0,"origin":1,"limit":2000,)" + kTail, "twice"},
        BadFrame{"NumberAsString", kHead + R"("origin":"0","limit":2000,)" + kTail,
                 "\"origin\" is not an integer"},
        BadFrame{"Fraction", kHead + R"("origin":0.5,"limit":2000,)" + kTail,
                 "\"origin\" is not an integer"},
        BadFrame{"SignedOutOfRange", kHead + R"("origin":2147483648,"limit":2000,)" + kTail,
                 "\"origin\" is out of range"},
        BadFrame{"NegativeUnsigned",
                 kHead + R"("origin":0,"limit":2000,)" +
                     R"("rate":-1,"current":0,"remaining":0,"motion":0,)" +
                     R"("last":1,"reason":"PULSE_LIMIT"})",
                 "\"rate\" is out of range"},
        BadFrame{"UnknownMode",
                 R"({"type":"status","protocol":3,"mode":"FAST","position":0,"origin":0,)"
                 R"("limit":2000,"rate":0,"current":0,"remaining":0,"motion":0,"last":0,)"
                 R"("reason":"BOOT"})",
                 "unknown mode"},
        BadFrame{"UnknownReason",
                 kHead + R"("origin":0,"limit":2000,)" +
                     R"("rate":0,"current":0,"remaining":0,"motion":0,)" +
                     R"("last":1,"reason":"DONE"})",
                 "unknown reason word"},
        BadFrame{"HelloWithStatusKey",
                 R"({"type":"hello","protocol":3,"firmware":"fen-quill-3","mode":"HOLD"})",
                 "unknown key \"mode\""}),
    CaseName<BadFrame>);

// What an error shows of a binary line: printable text, escapes for the rest.
TEST(FrameRefused, BinaryLineShownEscaped) {
  try {
    ParseFrame(std::string("\x01\xFFok", 4));
    FAIL();
  } catch (const ProtocolError &e) {
    EXPECT_EQ(e.line(), std::string("\x01\xFFok", 4));
    EXPECT_NE(std::string(e.what()).find("\\x01\\xFFok"), std::string::npos) << e.what();
  }
}

struct RangeCase {
  MotionRequest request;
  bool accepted;
};

// Every range edge of RUN and LOAD, both sides.
TEST(MotionRanges, CheckedBeforeSending) {
  const RangeCase cases[] = {
      {{MotionKind::Run, 1, 800, 400, 5000}, true},
      {{MotionKind::Run, -1, 800, 400, 5000}, true},
      {{MotionKind::Run, 0, 800, 400, 5000}, false},
      {{MotionKind::Run, 2, 800, 400, 5000}, false},
      {{MotionKind::Run, 1, 1, 400, 5000}, true},
      {{MotionKind::Run, 1, 0, 400, 5000}, false},
      {{MotionKind::Run, 1, 2000, 400, 5000}, true},
      {{MotionKind::Run, 1, 2001, 400, 5000}, false},
      {{MotionKind::Load, 1, 50, 400, 5000}, true},
      {{MotionKind::Load, 1, 51, 400, 5000}, false},
      {{MotionKind::Run, 1, 800, 1, 5000}, true},
      {{MotionKind::Run, 1, 800, 0, 5000}, false},
      {{MotionKind::Run, 1, 800, 20000, 5000}, true},
      {{MotionKind::Run, 1, 800, 20001, 5000}, false},
      {{MotionKind::Run, 1, 800, 400, 100}, true},
      {{MotionKind::Run, 1, 800, 400, 99}, false},
      {{MotionKind::Run, 1, 800, 400, 30000}, true},
      {{MotionKind::Run, 1, 800, 400, 30001}, false},
      {{MotionKind::Run, 1, 800, 4294967697LL, 5000}, false},
  };
  for (const RangeCase &c : cases) {
    const std::string line = fqclient::MotionLine(7, c.request);
    if (c.accepted) {
      EXPECT_NO_THROW(fqclient::ValidateMotion(c.request)) << line;
    } else {
      EXPECT_THROW(fqclient::ValidateMotion(c.request), fqclient::ArgumentError) << line;
    }
  }
  EXPECT_THROW(fqclient::ValidateLimit(0), fqclient::ArgumentError);
  EXPECT_THROW(fqclient::ValidateLimit(20001), fqclient::ArgumentError);
  EXPECT_NO_THROW(fqclient::ValidateLimit(20000));
}

TEST(CommandLines, WrittenAsTheControllerReadsThem) {
  EXPECT_EQ(fqclient::MotionLine(7, {MotionKind::Run, -1, 800, 400, 5000}),
            "RUN 7 -1 800 400 5000");
  EXPECT_EQ(fqclient::MotionLine(8, {MotionKind::Load, 1, 50, 20, 100}), "LOAD 8 1 50 20 100");
  EXPECT_EQ(fqclient::KeepLine(7), "KEEP 7");
  EXPECT_EQ(fqclient::LimitLine(9, 150), "LIMIT 9 150");
}

} // namespace
