// fq-sim --script: a checked scenario run in virtual time, each frame printed with its time.
//
// Output is one line per frame: the virtual time at which the frame's line feed left the
// transmitter (its stop bit ended), in milliseconds from power-on with three decimals, a
// space and the frame. Only frames whose line feed has left by the end time are printed.
// Nothing depends on the wall clock, so repeat runs print the same bytes.
//
// With --schedule the checked script is printed instead of run: its inputs in the order the
// run applies them, one JSON object a line, for fq-emu to play on the board image.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "motion_plot.h"
#include "script.h"
#include "virtual_board.h"

namespace sim {

namespace {

struct Frame {
  std::uint64_t cycle; // stop bit of its line feed
  std::string text;    // without the line feed
};

std::vector<Frame> FramesBy(std::uint64_t endCycle) {
  std::vector<Frame> frames;
  std::string text;
  for (const vb::TxByte &b : vb::TxLog()) {
    if (b.cycle > endCycle) break;
    if (b.value != '\n') {
      text += static_cast<char>(b.value);
      continue;
    }
    frames.push_back({b.cycle, text});
    text.clear();
  }
  return frames;
}

bool PrintFrames(const std::vector<Frame> &frames) {
  for (const Frame &f : frames) {
    const std::uint64_t us = f.cycle / kCyclesPerUs;
    std::printf("%llu.%03llu %s\n", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000), f.text.c_str());
  }
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

bool Moving(const std::string &mode) {
  return mode == "JOG" || mode == "LOAD";
}

// Position and current rate from every status frame; a mark with the reason word wherever a
// motion has ended.
bool PlotRun(const Options &options, const std::vector<Frame> &frames) {
  std::vector<MotionSample> samples;
  std::vector<PlotMark> marks;
  bool moving = false;
  for (const Frame &f : frames) {
    const nlohmann::json j = nlohmann::json::parse(f.text, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != "status") continue;
    const double ms = static_cast<double>(f.cycle) / static_cast<double>(kCyclesPerMs);
    samples.push_back({ms, j.value("position", 0L), j.value("current", 0UL)});
    const bool nowMoving = Moving(j.value("mode", ""));
    if (moving && !nowMoving) marks.push_back({ms, j.value("reason", "")});
    moving = nowMoving;
  }
  const std::string &path = options.plotPath;
  PlotFormat format = PlotFormat::Svg;
  std::string error;
  if (!Plot_FormatOf(path, &format, &error) ||
      !Plot_Write(path, format, samples, marks, "fq-sim --script " + options.scriptPath, &error)) {
    std::fprintf(stderr, "fq-sim: plot: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The bytes as a JSON string of the code points U+0000 to U+00FF, one a byte, so that any
// byte survives; printed with \u escapes, the schedule is plain ASCII.
std::string Latin1ToUtf8(const std::string &bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// {"us":T,"send":TEXT}, {"us":T,"button":"press"|"release"} (a bounce is its edges), and
// last {"us":T,"end":true}; T in microseconds from power-on.
bool PrintSchedule(const Script &script) {
  std::vector<Event> events = script.events;
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.cycle < b.cycle; });
  for (const Event &e : events) {
    nlohmann::ordered_json line = {{"us", e.cycle / kCyclesPerUs}};
    if (e.isSend) {
      line["send"] = Latin1ToUtf8(e.bytes);
    } else {
      line["button"] = e.level == 0 ? "press" : "release";
    }
    std::printf("%s\n", line.dump(-1, ' ', true).c_str());
  }
  const nlohmann::ordered_json end = {{"us", script.endCycle / kCyclesPerUs}, {"end", true}};
  std::printf("%s\n", end.dump().c_str());
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return !in.bad();
}

} // namespace

int RunScript(const Options &options) {
  std::string text;
  if (!ReadFile(options.scriptPath, &text)) {
    std::fprintf(stderr, "fq-sim: cannot read %s\n", options.scriptPath.c_str());
    return 1;
  }
  Script script;
  if (!Script_Parse(options.scriptPath, text, &script)) return 1;
  if (options.schedule) return PrintSchedule(script) ? 0 : 1;

  BootBoard(options);
  EventQueue queue;
  for (Event &e : script.events)
    queue.Add(std::move(e));
  queue.RunTo(script.endCycle);
  const std::vector<Frame> frames = FramesBy(script.endCycle);
  if (!PrintFrames(frames)) return 1;
  if (!options.plotPath.empty() && !PlotRun(options, frames)) return 1;
  return 0;
}

} // namespace sim
