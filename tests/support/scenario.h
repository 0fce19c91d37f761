// Scenario helpers: drive the controller on the virtual board as a host would, read its frames.
//
// A test boots the firmware (vb::Boot), then talks to it line by line and reads the frames it
// sends, in order:
//
//   vb::Boot();
//   EXPECT_EQ(scenario::NextFrame(50), scenario::ExpectedStatus({}));  // the boot frame
//   scenario::SendLine("RUN 1 1 800 400 5000");
//   EXPECT_EQ(scenario::NextFrame(50),
//             scenario::ExpectedStatus({.mode = "JOG", .rate = 800, .remaining = 400,
//                                       .motion = 1, .last = 1, .reason = "STARTED"}));
//
// A frame is "complete" once its line feed has left the transmitter (its stop bit has ended).
// NextFrame hands out complete frames one at a time, each once, in the order they were sent;
// Frames() and SentFrames() list all of them regardless of what NextFrame has handed out.
// Every wait is in virtual time; nothing here sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view.h"          // vb::View, ControllerView
#include "virtual_board.h" // vb::Boot, vb::RunForMs, vb::TxLog

namespace scenario {

// The named values of one status frame. The defaults are the frame right after reset, so a
// test names only what differs. Members are in frame order (designated initialisers must
// follow it).
struct StatusFields {
  std::string mode = "RELEASED"; // "RELEASED", "HOLD", "JOG" or "LOAD"
  std::int32_t position = 0;
  std::int32_t origin = 0;
  std::int32_t limit = 2000;
  std::uint32_t rate = 0;
  std::uint32_t current = 0;
  std::uint32_t remaining = 0;
  std::uint32_t motion = 0;
  std::uint32_t last = 0;
  std::string reason = "BOOT";

  bool operator==(const StatusFields &) const = default;
};

// One complete frame with the virtual times at which it went out.
struct SentFrame {
  std::string text;         // the frame, its line feed included
  std::uint64_t firstCycle; // stop bit of its first byte ended
  std::uint64_t endCycle;   // stop bit of its line feed ended
};

// The status frame for these values, byte for byte, line feed included.
std::string ExpectedStatus(const StatusFields &fields);
// The hello frame, byte for byte, line feed included (55 bytes).
std::string ExpectedHello();
// The values of a status frame, or nothing if the text is not exactly a well-formed status
// frame (keys, order, number syntax, final line feed). ExpectedStatus(*ParseStatus(f)) == f.
std::optional<StatusFields> ParseStatus(std::string_view frame);

// Queue a command line on the receive line; a line feed is appended. Bytes arrive one per
// character time after anything already queued. Does not run time.
void SendLine(std::string_view line);

// Run virtual time until the next frame not yet handed out is complete, for at most maxMs
// (at the present core clock). Returns it, or "" if none completed in time. Returns at once
// if one is already complete.
std::string NextFrame(std::uint32_t maxMs);
// Like NextFrame, but skips frames that do not contain needle (e.g. "\"reason\":\"STOPPED\"").
// The skipped frames count as handed out.
std::string NextFrameContaining(std::string_view needle, std::uint32_t maxMs);
// Mark every frame complete so far as handed out, so NextFrame waits for a new one.
void SkipSentFrames();

// Every complete frame so far, line feeds included.
std::vector<std::string> Frames();
// The same frames with their times.
std::vector<SentFrame> SentFrames();

// Cycles of virtual time as time, for readable timing checks: CyclesToUs(b.endCycle -
// a.endCycle).
constexpr std::uint64_t CyclesToMs(std::uint64_t cycles) {
  return cycles / vb::kCyclesPerMs;
}
constexpr std::uint64_t CyclesToUs(std::uint64_t cycles) {
  return cycles / vb::kCyclesPerUs;
}

} // namespace scenario
