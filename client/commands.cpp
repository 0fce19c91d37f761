// Command lines: range checks before sending, formatting, and reading lines a person typed.
#include "commands.h"

#include <vector>

#include "errors.h"
#include "numbers.h"

namespace fqclient {

namespace {

void CheckRange(const char *name, std::int64_t value, const Range &range) {
  if (range.Contains(value)) return;
  throw ArgumentError(std::string(name) + " " + std::to_string(value) + " is outside " +
                      std::to_string(range.low) + ".." + std::to_string(range.high));
}

// Tokens as the controller splits a line: runs of characters other than space and tab.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    tokens.push_back(line.substr(start, end - start));
    at = end;
  }
  return tokens;
}

bool IsIdWord(std::string_view word) {
  return word == "RUN" || word == "LOAD" || word == "RELEASE" || word == "ZERO" ||
         word == "LIMIT" || word == "STOP";
}

} // namespace

std::string_view KindWord(MotionKind kind) {
  return kind == MotionKind::Load ? "LOAD" : "RUN";
}

void ValidateMotion(const MotionRequest &r) {
  if (r.direction != 1 && r.direction != -1) {
    throw ArgumentError("direction " + std::to_string(r.direction) + " is not 1 or -1");
  }
  CheckRange("rate", r.rateHz, r.kind == MotionKind::Load ? kLoadRateHz : kRunRateHz);
  CheckRange("steps", r.steps, kSteps);
  CheckRange("time budget (ms)", r.durationMs, kDurationMs);
}

void ValidateLimit(std::int64_t limitSteps) {
  CheckRange("limit", limitSteps, kLimitSteps);
}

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

std::optional<TypedMotion> ReadMotionLine(std::string_view line) {
  const std::vector<std::string_view> tokens = Tokens(line);
  if (tokens.size() != 6 || (tokens[0] != "RUN" && tokens[0] != "LOAD")) return std::nullopt;
  std::int64_t values[5] = {};
  for (std::size_t i = 1; i < 6; ++i) {
    const std::optional<std::int32_t> value = ParseNumber(tokens[i]);
    if (!value) return std::nullopt;
    values[i - 1] = *value;
  }
  if (values[0] < 1) return std::nullopt;
  const MotionRequest request{tokens[0] == "LOAD" ? MotionKind::Load : MotionKind::Run, values[1],
                              values[2], values[3], values[4]};
  try {
    ValidateMotion(request);
  } catch (const ArgumentError &) {
    return std::nullopt;
  }
  return TypedMotion{static_cast<std::uint32_t>(values[0]), request};
}

std::optional<std::uint32_t> ReadLineId(std::string_view line) {
  const std::vector<std::string_view> tokens = Tokens(line);
  if (tokens.size() < 2 || !IsIdWord(tokens[0])) return std::nullopt;
  const std::optional<std::int32_t> id = ParseNumber(tokens[1]);
  if (!id || *id < 1) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

} // namespace fqclient
