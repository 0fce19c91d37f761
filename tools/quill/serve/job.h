// A request handed to an axis's thread, answered exactly once.
//
// A job is taken up by the axis (Claim) or dropped (Drop: its deadline passed, a STOP
// overtook it, or its sender went away), whichever comes first; a dropped job never reaches
// the controller. Once claimed it runs to its answer, which its own bounded waits limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "api_error.h"
#include "requests.h"

namespace quilltool::serve {

// An answer: a body, or an error.
struct Outcome {
  nlohmann::json body;
  std::optional<ApiError> error;

  static Outcome Ok(nlohmann::json body) { return {std::move(body), std::nullopt}; }
  static Outcome Fail(ErrorCode code, const std::string &message) {
    return {nullptr, ApiError(code, message)};
  }
};

using Answer = std::function<void(Outcome)>;

// A program's answer: {"id": ..., "result": ...} or {"id": ..., "error": {"code", "message"}}.
inline nlohmann::json AnswerMessage(const nlohmann::json &id, const Outcome &outcome) {
  if (outcome.error) return {{"id", id}, {"error", ErrorObject(*outcome.error)}};
  return {{"id", id}, {"result", outcome.body}};
}

class Job {
 public:
  Job(Request request, std::int64_t deadlineMs, Answer answer)
      : request_(std::move(request)), deadlineMs_(deadlineMs), answer_(std::move(answer)) {}

  const Request &request() const { return request_; }
  std::int64_t deadlineMs() const { return deadlineMs_; }

  // The axis takes it up; false if it was dropped first.
  bool Claim() { return Move(kQueued, kClaimed); }
  // Dropped before the axis took it up, with this answer (none for a sender that has gone);
  // false if the axis has it already.
  bool Drop(std::optional<Outcome> why) {
    if (!Move(kQueued, kDropped)) return false;
    if (why) answer_(std::move(*why));
    return true;
  }
  // The claimed job's answer.
  void Finish(Outcome outcome) { answer_(std::move(outcome)); }

 private:
  static constexpr int kQueued = 0;
  static constexpr int kClaimed = 1;
  static constexpr int kDropped = 2;
  bool Move(int from, int to) { return state_.compare_exchange_strong(from, to); }

  const Request request_;
  const std::int64_t deadlineMs_;
  Answer answer_;
  std::atomic<int> state_{kQueued};
};

} // namespace quilltool::serve
