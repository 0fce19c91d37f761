// Command lines: range checks before sending, and their text.
#include "commands.h"

#include "errors.h"

namespace fqclient {

namespace {

// Both ends of the range pass: a RUN rate of 2000 returns quietly, while 2001 throws "rate 2001 is
// outside 1..2000".
void CheckRange(const char *name, std::int64_t value, const Range &range) {
  if (range.Contains(value)) return;
  throw ArgumentError(std::string(name) + " " + std::to_string(value) + " is outside " +
                      std::to_string(range.low) + ".." + std::to_string(range.high));
}

} // namespace

std::string_view KindWord(MotionKind kind) {
  return kind == MotionKind::Load ? "LOAD" : "RUN";
}

// The checks run in order and the first failure throws, so a request with several bad fields
// reports just one, the direction before the rate.
void ValidateMotion(const MotionRequest &r) {
  if (r.direction != 1 && r.direction != -1) {
    throw ArgumentError("direction " + std::to_string(r.direction) + " is not 1 or -1");
  }
  // The rate is the one field whose range depends on the kind: 51 is fine for RUN but refused for
  // LOAD, which ends at 50.
  CheckRange("rate", r.rateHz, r.kind == MotionKind::Load ? kLoadRateHz : kRunRateHz);
  CheckRange("steps", r.steps, kSteps);
  CheckRange("time budget (ms)", r.durationMs, kDurationMs);
}

void ValidateLimit(std::int64_t limitSteps) {
  CheckRange("limit", limitSteps, kLimitSteps);
}

// Nothing is checked here, so ValidateMotion has to come first. Id 7, direction -1, 200 Hz, 400
// steps and 3000 ms give "RUN 7 -1 200 400 3000".
std::string MotionLine(std::uint32_t id, const MotionRequest &r) {
  return std::string(KindWord(r.kind)) + " " + std::to_string(id) + " " +
         std::to_string(r.direction) + " " + std::to_string(r.rateHz) + " " +
         std::to_string(r.steps) + " " + std::to_string(r.durationMs);
}

std::string KeepLine(std::uint32_t id) {
  return IdLine("KEEP", id);
}

std::string IdLine(std::string_view word, std::uint32_t id) {
  return std::string(word) + " " + std::to_string(id);
}

std::string LimitLine(std::uint32_t id, std::int64_t limitSteps) {
  return IdLine("LIMIT", id) + " " + std::to_string(limitSteps);
}

} // namespace fqclient
