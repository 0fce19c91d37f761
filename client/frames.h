// The controller's two frames as typed values, and the words they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fqclient {

// The protocol version both frames carry; a frame with any other is not understood.
inline constexpr int kProtocolVersion = 3;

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
// when it is not exactly one of the two frames: not JSON, not an object, an unknown, missing
// or repeated key, a value of the wrong type or out of its range, another protocol version,
// an unknown mode name or reason word.
Frame ParseFrame(std::string_view line);

// The frame's name of a mode ("RELEASED", "HOLD", "JOG", "LOAD") and back.
std::string_view ModeName(Mode mode);
std::optional<Mode> ModeFromName(std::string_view name);

// True for the sixteen reason words the controller reports.
bool IsReasonWord(std::string_view word);
std::vector<std::string_view> ReasonWords(); // all sixteen

// What a reason word or a mode means, in words a person reads ("step budget used up").
std::string_view ReasonMeaning(std::string_view word);
std::string_view ModeMeaning(Mode mode);

} // namespace fqclient
