// The report: totals, the longest passes, pin changes and frames.
//
//   {"image": PATH, "totals": {...}, "stack_high_water": BYTES,
//    "passes": {"all"|"motion"|"step_rise"|"step_fall": {"passes": N, "longest": PASS}},
//    "edges": [[PIN, TIME, CYCLE, LEVEL, RATE], ...], "motions": [[START, END or null], ...],
//    "frames": [[TIME, TEXT], ...]}
//
// Times are virtual time in 12.5 ns units from power-on, cycles core cycles; a pass is
// {"number", "start", "instructions", "flags": [names], "lines": [lines ended in it]}; an
// edge's RATE is the image's currentRateHz at its pin write.
#include "report.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ib {

namespace {

using nlohmann::ordered_json;

constexpr std::array<const char *, 5> kPinNames = {"STEP", "DIR", "ENABLE", "LED", "BUTTON"};
constexpr std::array<const char *, 4> kCategoryNames = {"all", "motion", "step_rise", "step_fall"};
constexpr std::array<std::pair<std::uint8_t, const char *>, 6> kFlagNames = {
    {{kMotion, "motion"},
     {kStepRise, "step_rise"},
     {kStepFall, "step_fall"},
     {kLine, "line"},
     {kStatusFrame, "status_frame"},
     {kHelloFrame, "hello_frame"}}};

ordered_json PassJson(const PassRecord &p) {
  ordered_json flags = ordered_json::array();
  for (const auto &[bit, name] : kFlagNames) {
    if ((p.flags & bit) != 0) flags.push_back(name);
  }
  ordered_json lines = ordered_json::array();
  std::istringstream in(p.lines);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return {{"number", p.number},
          {"start", p.startTime},
          {"instructions", p.instructions},
          {"flags", flags},
          {"lines", lines}};
}

} // namespace

bool WriteReport(const std::string &path, const std::string &image, const Board &board,
                 std::string *error) {
  const Totals t = board.Summary();
  ordered_json report;
  report["image"] = image;
  report["totals"] = {{"cycles", t.cycles},
                      {"pass_instructions", t.instructions},
                      {"passes", t.passes},
                      {"startup_instructions", t.startupInstructions},
                      {"handler_entries", t.handlerEntries},
                      {"handler_instructions", t.handlerInstructions},
                      {"loop_head", Hex(t.loopHead)},
                      {"rx_lost", board.RxLost()},
                      {"tdr_overwrites", board.TdrOverwrites()}};
  report["stack_high_water"] = board.StackHighWater();
  ordered_json passes;
  for (std::size_t i = 0; i < board.Categories().size(); ++i) {
    const PassCategory &c = board.Categories()[i];
    passes[kCategoryNames[i]] = {{"passes", c.passes}, {"longest", PassJson(c.longest)}};
  }
  report["passes"] = passes;
  ordered_json edges = ordered_json::array();
  for (const Edge &e : board.Edges())
    edges.push_back(
        {kPinNames[static_cast<std::size_t>(e.pin)], e.time, e.cycle, e.high ? 1 : 0, e.rateHz});
  report["edges"] = edges;
  ordered_json motions = ordered_json::array();
  for (const Motion &m : board.Motions())
    motions.push_back({m.start, m.end == kNever ? ordered_json(nullptr) : ordered_json(m.end)});
  report["motions"] = motions;
  ordered_json frames = ordered_json::array();
  for (const Frame &f : Frames(board.TxLog()))
    frames.push_back({f.time, f.text});
  report["frames"] = frames;
  std::ofstream out(path);
  out << report.dump() << '\n';
  if (!out) *error = "cannot write " + path;
  return static_cast<bool>(out);
}

} // namespace ib
