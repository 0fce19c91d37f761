// quill's pieces that need no controller: the jog mode's keys and hold rule on a fake clock,
// the CSV records, and batch files' repeat blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "batch_file.h"
#include "jog.h"
#include "records.h"

namespace {

using quilltool::JogKey;
using quilltool::JogStep;

// ---- Keys ----

TEST(JogKeys, ArrowsInBothFormsAndTheOtherKeys) {
  quilltool::JogKeyReader reader;
  EXPECT_EQ(reader.Feed("\x1b[C\x1b[D\x1bOA\x1bOB", 0),
            (std::vector<JogKey>{JogKey::Right, JogKey::Left, JogKey::Up, JogKey::Down}));
  EXPECT_EQ(reader.Feed("+-=_qx", 0),
            (std::vector<JogKey>{JogKey::Plus, JogKey::Minus, JogKey::Plus, JogKey::Minus,
                                 JogKey::Leave, JogKey::Other}));
  // Ctrl+Right and Page Up are keys, but no arrows of jog mode
  EXPECT_EQ(reader.Feed("\x1b[1;5C\x1b[5~", 0),
            (std::vector<JogKey>{JogKey::Other, JogKey::Other}));
  EXPECT_FALSE(reader.DueMs().has_value());
}

// An Escape alone is told from the start of a sequence by the time nothing follows it.
TEST(JogKeys, EscapeAloneOnlyOnceNothingFollows) {
  quilltool::JogKeyReader reader;
  EXPECT_TRUE(reader.Feed("\x1b", 1000).empty());
  EXPECT_EQ(reader.DueMs(), 1000 + quilltool::kEscapeAloneMs);
  EXPECT_FALSE(reader.Tick(1049).has_value());
  EXPECT_EQ(reader.Feed("[C", 1010), std::vector<JogKey>{JogKey::Right}); // a split sequence
  EXPECT_TRUE(reader.Feed("\x1b", 2000).empty());
  EXPECT_EQ(reader.Tick(2050), JogKey::Leave);
  EXPECT_FALSE(reader.Tick(3000).has_value());
  EXPECT_EQ(reader.Feed("\x1bx", 4000), (std::vector<JogKey>{JogKey::Leave, JogKey::Other}));
}

// ---- The hold rule ----

JogStep At(quilltool::JogHold &hold, JogKey key, std::int64_t ms) {
  return hold.Key(key, ms);
}

// A key held: a repeat 500 ms after the press (the terminal's delay), then every 33 ms. The
// gap measured at the first repeat (500 ms) bounds every wait after it: the motion stops
// 600 ms after the last repeat, and the faster repeats after the first do not shorten it.
TEST(JogHold, KeptWhileRepeatsComeThenStopped) {
  quilltool::JogHold hold;
  const JogStep start = At(hold, JogKey::Right, 0);
  EXPECT_EQ(start.kind, JogStep::Start);
  EXPECT_EQ(start.direction, 1);
  EXPECT_EQ(hold.Tick(499).kind, JogStep::Nothing);
  EXPECT_EQ(At(hold, JogKey::Right, 500).kind, JogStep::Nothing);
  EXPECT_EQ(hold.GapMs(), 500);
  std::int64_t last = 500;
  for (std::int64_t t = 533; t <= 1000; t += 33) {
    EXPECT_EQ(At(hold, JogKey::Right, t).kind, JogStep::Nothing);
    EXPECT_EQ(hold.Tick(t + 1).kind, JogStep::Nothing);
    last = t;
  }
  EXPECT_EQ(hold.GapMs(), 500);
  EXPECT_EQ(hold.DueMs(), last + 500 + 100);
  EXPECT_EQ(hold.Tick(last + 599).kind, JogStep::Nothing);
  EXPECT_EQ(hold.Tick(last + 600).kind, JogStep::Stop);
  EXPECT_FALSE(hold.DueMs().has_value());
  EXPECT_EQ(hold.Tick(last + 5000).kind, JogStep::Nothing); // stopped once
  // the next key is a new press
  EXPECT_EQ(At(hold, JogKey::Left, last + 6000).kind, JogStep::Start);
}

// A key tapped once: no repeat comes, and the motion stops once the longest delay a
// terminal repeats after, and 100 ms more, have passed.
TEST(JogHold, TapStopsAfterTheLongestRepeatDelay) {
  quilltool::JogHold hold;
  EXPECT_EQ(At(hold, JogKey::Down, 100).direction, -1);
  const std::int64_t due = 100 + quilltool::kFirstRepeatBoundMs + quilltool::kRepeatSlackMs;
  EXPECT_EQ(hold.DueMs(), due);
  EXPECT_EQ(hold.Tick(due - 1).kind, JogStep::Nothing);
  EXPECT_EQ(hold.Tick(due).kind, JogStep::Stop);
}

TEST(JogHold, EveryOtherKeyEndsTheHold) {
  struct Case {
    JogKey key;
    JogStep::Kind kind;
  };
  for (const Case c : {Case{JogKey::Plus, JogStep::Faster}, Case{JogKey::Minus, JogStep::Slower},
                       Case{JogKey::Leave, JogStep::Leave}, Case{JogKey::Other, JogStep::Stop}}) {
    quilltool::JogHold hold;
    At(hold, JogKey::Up, 0);
    At(hold, JogKey::Up, 300);
    EXPECT_EQ(At(hold, c.key, 310).kind, c.kind);
    EXPECT_FALSE(hold.DueMs().has_value()); // nothing more to stop
  }
  // another arrow turns round: a start the other way, with a gap of its own to measure
  quilltool::JogHold hold;
  At(hold, JogKey::Right, 0);
  At(hold, JogKey::Right, 250);
  const JogStep back = At(hold, JogKey::Left, 400);
  EXPECT_EQ(back.kind, JogStep::Start);
  EXPECT_EQ(back.direction, -1);
  EXPECT_FALSE(hold.GapMs().has_value());
}

// ---- CSV ----

TEST(Csv, FieldsQuotedAsRfc4180Says) {
  EXPECT_EQ(quilltool::CsvField("PULSE_LIMIT"), "PULSE_LIMIT");
  EXPECT_EQ(quilltool::CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(quilltool::CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(quilltool::CsvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(quilltool::CsvField(""), "");
}

TEST(Csv, HeaderAndRowsWithThePositionFromTheOrigin) {
  const fqclient::Units mm{"mm", {80, 0}};
  EXPECT_EQ(quilltool::CsvHeader(mm),
            "host_time,mode,position,position_mm,rate,current,"
            "remaining,motion,last,reason\r\n");
  EXPECT_EQ(quilltool::CsvHeader(std::nullopt),
            "host_time,mode,position,rate,current,remaining,motion,last,reason\r\n");
  fqclient::Status s;
  s.mode = fqclient::Mode::Jog;
  s.position = 1100;
  s.origin = 100;
  s.rate = 800;
  s.current = 525;
  s.remaining = 265;
  s.motion = 4;
  s.last = 4;
  s.reason = "STARTED";
  EXPECT_EQ(quilltool::CsvRow("2026-12-19T07:00:00.000Z", s, mm),
            "2026-12-19T07:00:00.000Z,JOG,1000,12.5,800,525,265,4,4,STARTED\r\n");
}

// ---- Batch files ----

class BatchFileTest : public testing::Test {
 protected:
  std::string Write(const std::string &text) {
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // A name of this test's own: ctest runs the cases side by side.
  std::string path_ = testing::TempDir() + "batch_file_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                      std::to_string(getpid()) + ".txt";
};

TEST_F(BatchFileTest, RepeatsUnrolledWithTheirLinesAndPasses) {
  const std::string path = Write(
      "goto 0\nrepeat 2  # twice\n  move 5\n  repeat 2\n"
      "    wait 10\n  end\nend\nzero\n");
  std::vector<std::string> got;
  for (const quilltool::BatchLine &line : quilltool::BatchFile_Read(path))
    got.push_back(std::to_string(line.number) + " " + line.text + " | " + line.pass);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1 goto 0 | ", "3   move 5 | pass 1 of 2",
                     "5     wait 10 | pass 1 of 2, 1 of 2", "5     wait 10 | pass 1 of 2, 2 of 2",
                     "3   move 5 | pass 2 of 2", "5     wait 10 | pass 2 of 2, 1 of 2",
                     "5     wait 10 | pass 2 of 2, 2 of 2", "8 zero | "}));
}

TEST_F(BatchFileTest, RepeatsThatDoNotFitAreRefusedWithTheirLine) {
  struct Case {
    const char *text;
    const char *says;
  };
  for (const Case c :
       {Case{"goto 0\nend\n", ":2: end without repeat"},
        Case{"repeat 3\ngoto 0\n", ":1: repeat without end"},
        Case{"repeat 0\nend\n", ":1: usage: repeat N"},
        Case{"repeat 10001\nend\n", ":1: usage: repeat N"},
        Case{"repeat x\nend\n", ":1: usage: repeat N"},
        Case{"repeat 2\nend now\n", ":2: usage: end"},
        Case{"repeat 1\nrepeat 1\nrepeat 1\nrepeat 1\nrepeat 1\nrepeat 1\nrepeat 1\nrepeat 1\n"
             "repeat 1\n",
             ":9: repeats nest at most 8 deep"},
        Case{"repeat 10000\nrepeat 10000\nwait 1\nend\nend\n", ":1: the repeats would run more"}}) {
    SCOPED_TRACE(c.text);
    try {
      quilltool::BatchFile_Read(Write(c.text));
      ADD_FAILURE() << "read";
    } catch (const quilltool::BatchFileError &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

} // namespace
