// Scenario scripts for `fq-sim --script`: parsed and checked whole before the board powers on.
//
// One line each, times in milliseconds of virtual time from power-on, never decreasing:
//   at MS send TEXT                  TEXT and a line feed onto the receive line
//   at MS press | release | bounce   the stop button
//   at MS keep-alive ID until MS2    "KEEP ID" at MS, MS+250, ... up to MS2
//   at MS end                        the run ends at MS (last line; else 1000 ms after the
//                                    last input)
// Blank lines and lines starting with '#' are skipped. TEXT is everything after the single
// space that follows "send"; in it \\ \r \n \t and \xNN (two hex digits) stand for a backslash,
// a carriage return, a line feed, a tab and the byte NN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

constexpr std::uint32_t kScriptLongestMs = 3600000;
constexpr std::uint32_t kScriptDrainMs = 1000;
constexpr std::uint32_t kKeepAliveEveryMs = 250;

struct Script {
  std::vector<Event> events; // in file order; a keep-alive's renewals follow its line
  std::uint64_t endCycle = 0;
};

// Parses `text`; on any bad line prints "fq-sim: NAME line N: why: text" to stderr for every
// bad line and returns false.
bool Script_Parse(const std::string &name, const std::string &text, Script *script);

} // namespace sim
