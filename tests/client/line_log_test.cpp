// The conversation log: lines cut from bytes however they arrive, stamped, appended; bytes
// outside printable ASCII kept in hex, unfinished lines marked when the log closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"
#include "line_log.h"

namespace {

// Hands out queued chunks, one a Read; keeps what was written.
class ChunkLink : public fqclient::Transport {
 public:
  void Write(std::string_view bytes) override { written.append(bytes); }
  bool Read(std::string &into, std::int64_t) override {
    if (chunks.empty()) return false;
    into += chunks.front();
    chunks.pop_front();
    return true;
  }
  std::deque<std::string> chunks;
  std::string written;
};

std::vector<nlohmann::json> Entries(const std::string &path) {
  std::ifstream file(path);
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(file, line);)
    entries.push_back(nlohmann::json::parse(line));
  return entries;
}

class LineLog : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/line_log_testXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(LineLog, LinesCutFromChunksInOrderWithHexAndPartials) {
  ChunkLink link;
  link.chunks = {"{\"a\"", ":1}\n\x01\xff\r\n", "{\"b\":2}\ntail"};
  {
    fqclient::LoggingTransport logged(link, path_);
    logged.Write("RU");
    logged.Write("N 1 1 800 400 5000\nKEEP");
    std::string got;
    while (logged.Read(got, 0)) {
    }
    EXPECT_EQ(got, "{\"a\":1}\n\x01\xff\r\n{\"b\":2}\ntail"); // passed on unchanged
    EXPECT_TRUE(logged.failure().empty());
  }
  EXPECT_EQ(link.written, "RUN 1 1 800 400 5000\nKEEP");
  const std::vector<nlohmann::json> entries = Entries(path_);
  ASSERT_EQ(entries.size(), 6U);
  EXPECT_EQ(entries[0]["sent"], "RUN 1 1 800 400 5000");
  EXPECT_EQ(entries[1]["received"], "{\"a\":1}");
  EXPECT_EQ(entries[2]["hex"], "01FF0D");
  EXPECT_EQ(entries[3]["received"], "{\"b\":2}");
  EXPECT_EQ(entries[4]["sent"], "KEEP");
  EXPECT_EQ(entries[4]["partial"], true);
  EXPECT_EQ(entries[5]["received"], "tail");
  EXPECT_EQ(entries[5]["partial"], true);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_FALSE(entries[i].contains("hex") && i != 2) << i;
    EXPECT_FALSE(entries[i].contains("partial") && i < 4) << i;
    if (i > 0) {
      EXPECT_GE(entries[i]["mono_ms"], entries[i - 1]["mono_ms"]);
    }
  }
}

TEST_F(LineLog, AppendsAndRefusesAFileItCannotOpen) {
  ChunkLink link;
  for (int run = 0; run < 2; ++run) {
    fqclient::LoggingTransport logged(link, path_);
    logged.Write("STATUS\n");
  }
  EXPECT_EQ(Entries(path_).size(), 2U);
  EXPECT_THROW(fqclient::LoggingTransport(link, "/nonexistent/dir/log"), fqclient::FileError);
}

// A received line that is a JSON object is also given as one, beside the raw line; a line
// that is none, and one longer than any frame, only as it came. Notes carry their keys in
// order after the stamps.
TEST_F(LineLog, FramesAsObjectsAndNotesOfTheProgram) {
  ChunkLink link;
  const std::string longer = "{\"a\":\"" + std::string(240, 'x') + "\"}"; // no frame is this long
  link.chunks = {"{\"type\":\"status\",\"position\":5}\n[1,2]\nnot json\n" + longer + "\n"};
  {
    fqclient::LoggingTransport logged(link, path_);
    logged.Note({{"event", "plan"}, {"to", 100}, {"motions", nlohmann::ordered_json::array()}});
    std::string got;
    while (logged.Read(got, 0)) {
    }
  }
  std::ifstream file(path_);
  std::string first;
  std::getline(file, first);
  EXPECT_NE(first.find("\"mono_ms\":"), std::string::npos);
  EXPECT_NE(first.find(",\"event\":\"plan\",\"to\":100,\"motions\":[]}"), std::string::npos)
      << first;
  const std::vector<nlohmann::json> entries = Entries(path_);
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(entries[1]["frame"], nlohmann::json({{"type", "status"}, {"position", 5}}));
  for (std::size_t i = 2; i < entries.size(); ++i)
    EXPECT_FALSE(entries[i].contains("frame")) << i;
}

} // namespace
