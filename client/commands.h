// The command lines the client sends, with the ranges the controller accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "numbers.h"

namespace fqclient {

// Ids are positive and at most this on the wire: the largest number the controller reads.
inline constexpr std::uint32_t kMaxId = kNumberMax;

// The longest command line the controller takes, its line feed not counted; one character
// more refuses the line ("BAD_COMMAND").
inline constexpr std::size_t kLongestLineChars = 95;

// Accepted ranges, inclusive at both ends.
struct Range {
  std::int64_t low;
  std::int64_t high;
  bool Contains(std::int64_t value) const { return value >= low && value <= high; }
  std::string Text() const { return std::to_string(low) + ".." + std::to_string(high); }
};
inline constexpr Range kRunRateHz{1, 2000};
inline constexpr Range kLoadRateHz{1, 50};
inline constexpr Range kSteps{1, 20000};
inline constexpr Range kDurationMs{100, 30000};
inline constexpr Range kLimitSteps{1, 20000};

enum class MotionKind { Run, Load };

// One motion as asked for. Fields are wide so that any value a caller holds can be checked.
struct MotionRequest {
  MotionKind kind = MotionKind::Run;
  std::int64_t direction = 1; // +1 or -1
  std::int64_t rateHz = 0;
  std::int64_t steps = 0;
  std::int64_t durationMs = 0;

  bool operator==(const MotionRequest &) const = default;
};

std::string_view KindWord(MotionKind kind); // "RUN" or "LOAD"

// Throws ArgumentError naming the first value out of its range.
void ValidateMotion(const MotionRequest &request);
void ValidateLimit(std::int64_t limitSteps);

// The lines, without their line feed.
std::string MotionLine(std::uint32_t id, const MotionRequest &request);
std::string KeepLine(std::uint32_t id);
std::string IdLine(std::string_view word, std::uint32_t id); // "STOP 5", "ZERO 6", ...
std::string LimitLine(std::uint32_t id, std::int64_t limitSteps);

} // namespace fqclient
