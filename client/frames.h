// The controller's two frames as typed values, and the words they carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fqclient {

// The protocol version both frames carry; a frame with any other is not understood.
inline constexpr int kProtocolVersion = 3;

// The longest frame the controller sends, its line feed counted: a status frame with the widest
// values. A longer line is not a frame.
inline constexpr std::size_t kLongestFrameBytes = 239;

// The keys of each frame, in the order the controller writes them.
inline constexpr std::array<std::string_view, 3> kHelloKeys{"type", "protocol", "firmware"};
inline constexpr std::array<std::string_view, 12> kStatusKeys{
    "type", "protocol", "mode",      "position", "origin", "limit",
    "rate", "current",  "remaining", "motion",   "last",   "reason"};

// A reason word and what it means, in the words every front end shows a person.
struct ReasonWord {
  std::string_view word;
  std::string_view meaning;
};

// The sixteen reason words the controller reports, in its own order.
inline constexpr std::array<ReasonWord, 16> kReasonWords{{
    {"BOOT", "controller started"},
    {"RELEASED", "driver released"},
    {"STALE_ID", "id not above the last one used"},
    {"BUSY_OR_BUTTON", "the stop button is held, or a motion runs"},
    {"TRAVEL_LIMIT", "travel limit reached"},
    {"STARTED", "motion started"},
    {"LEASE_EXPIRED", "lease lapsed: no KEEP within 750 ms"},
    {"TIME_LIMIT", "time budget used up"},
    {"PULSE_LIMIT", "step budget used up"},
    {"BUTTON_STOP", "stopped by the stop button"},
    {"BAD_COMMAND", "line malformed or not allowed now"},
    {"CONNECTED", "motion ended by HELLO"},
    {"STOPPED", "stopped by STOP"},
    {"REFERENCE_SET", "origin set"},
    {"CONFIGURED", "travel limit set"},
    {"SERIAL_ERROR", "motion ended by a receive error"},
}};

enum class Mode { Released, Hold, Jog, Load };

struct Hello {
  int protocol = kProtocolVersion;
  std::string firmware;

  bool operator==(const Hello &) const = default;
};

struct Status {
  Mode mode = Mode::Released;
  std::int32_t position = 0;
  std::int32_t origin = 0;
  std::int32_t limit = 0;
  std::uint32_t rate = 0;      // requested rate of the running motion, Hz
  std::uint32_t current = 0;   // rate in use, Hz
  std::uint32_t remaining = 0; // pulses left of the step budget
  std::uint32_t motion = 0;    // id of the running motion, 0 if none
  std::uint32_t last = 0;      // highest id the controller has consumed
  std::string reason;          // one of the reason words

  bool Moving() const { return mode == Mode::Jog || mode == Mode::Load; }
  bool operator==(const Status &) const = default;
};

using Frame = std::variant<Hello, Status>;

// Parses one received line (without its line feed). Throws ProtocolError carrying the line
// when it is not exactly one of the two frames: longer than any frame, not JSON, not an
// object, an unknown, missing, repeated or misplaced key, a value of the wrong type or out of
// its range, another protocol version, an unknown mode name or reason word.
Frame ParseFrame(std::string_view line);

// The frame's name of a mode ("RELEASED", "HOLD", "JOG", "LOAD") and back.
std::string_view ModeName(Mode mode);
std::optional<Mode> ModeFromName(std::string_view name);

// True for the sixteen reason words the controller reports.
bool IsReasonWord(std::string_view word);

// What a reason word or a mode means, in words a person reads ("step budget used up").
std::string_view ReasonMeaning(std::string_view word);
std::string_view ModeMeaning(Mode mode);

} // namespace fqclient
