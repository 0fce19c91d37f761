// Text and JSON for quill's output.
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace quilltool {

namespace {

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return text;
}

const char *OutcomeWord(fqclient::MotionOutcome outcome) {
  switch (outcome) {
    case fqclient::MotionOutcome::Refused:
      return "refused";
    case fqclient::MotionOutcome::Cancelled:
      return "cancelled";
    default:
      return "ended";
  }
}

// " = 12.5 mm" after a figure in steps, when the axis has a unit.
std::string AlsoInUnits(std::int64_t steps, const std::optional<fqclient::Units> &units) {
  return units ? " = " + fqclient::InUnits(steps, *units) : "";
}

} // namespace

std::string ReasonText(std::string_view word) {
  const std::string_view meaning = fqclient::ReasonMeaning(word);
  return std::string(word) + (meaning.empty() ? "" : ": " + std::string(meaning));
}

std::string HelloText(const fqclient::Hello &hello) {
  return "firmware " + hello.firmware + ", protocol " + std::to_string(hello.protocol);
}

std::string StatusBlock(const fqclient::Status &s, const std::optional<fqclient::Units> &units) {
  const std::string limit = std::to_string(s.limit);
  return "mode       " + std::string(fqclient::ModeName(s.mode)) + ": " +
         std::string(fqclient::ModeMeaning(s.mode)) + "\n" + "position   " +
         std::to_string(s.position) + " steps" + AlsoInUnits(s.position, units) + " (origin " +
         std::to_string(s.origin) + ", travel limit -" + limit + ".." + limit + ")\n" +
         "rate       " + std::to_string(s.current) + " Hz now, " + std::to_string(s.rate) +
         " Hz asked\n" + "remaining  " + std::to_string(s.remaining) + " pulses\n" + "motion     " +
         (s.motion == 0 ? std::string("none") : std::to_string(s.motion)) + "\n" + "last id    " +
         std::to_string(s.last) + "\n" + "reason     " + ReasonText(s.reason) + "\n";
}

std::string CutAtWord(const std::string &text, std::size_t width) {
  if (text.size() <= width) return text;
  std::size_t end = text.rfind(' ', width);
  if (end == std::string::npos || end == 0) return text.substr(0, width);
  while (end > 0 && text[end - 1] == ' ')
    --end;
  return text.substr(0, end);
}

std::string StatusLine(const fqclient::Status &s, const std::optional<fqclient::Units> &units,
                       std::size_t width) {
  // In reading order; when the line is too wide, the highest drop ranks go first.
  struct Piece {
    std::string text;
    int drop;
  };
  const std::string_view meaning = fqclient::ReasonMeaning(s.reason);
  std::vector<Piece> pieces = {
      {std::string(fqclient::ModeName(s.mode)), 0},
      {"  position " + std::to_string(s.position) + AlsoInUnits(s.position, units), 0},
      {"  origin " + std::to_string(s.origin), 6},
      {"  limit " + std::to_string(s.limit), 5},
      {"  " + std::to_string(s.current) + " Hz" +
           (s.Moving() ? " of " + std::to_string(s.rate) : std::string()),
       2},
      {s.Moving() ? "  motion " + std::to_string(s.motion) : std::string(), 3},
      {"  left " + std::to_string(s.remaining), 3},
      {"  last " + std::to_string(s.last), 5},
      {"  " + s.reason, 1},
      {meaning.empty() ? std::string() : ": " + std::string(meaning), 4},
  };
  const auto joined = [&pieces] {
    std::string line;
    for (const Piece &p : pieces)
      line += p.text;
    return line;
  };
  std::string line = joined();
  for (int rank = 6; width > 0 && line.size() > width && rank > 0; --rank) {
    for (Piece &p : pieces) {
      if (p.drop == rank) p.text.clear();
    }
    line = joined();
  }
  return width > 0 ? CutAtWord(line, width) : line;
}

std::string ProgressText(const fqclient::Progress &p, int barWidth) {
  std::string text;
  if (barWidth > 0) {
    const auto filled =
        p.budget == 0 ? 0 : static_cast<int>(static_cast<long long>(p.done) * barWidth / p.budget);
    text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(barWidth - filled), '-') + "]  ";
  }
  return text + std::to_string(p.done) + "/" + std::to_string(p.budget) + " pulses  position " +
         std::to_string(p.position) + "  " + std::to_string(p.currentHz) + " Hz  " +
         Seconds(p.elapsedMs);
}

std::string MotionResultJson(const fqclient::MotionResult &r) {
  const nlohmann::ordered_json j = {{"event", "end"},           {"outcome", OutcomeWord(r.outcome)},
                                    {"reason", r.reason},       {"id", r.id},
                                    {"retried", r.retried},     {"position", r.status.position},
                                    {"elapsed_ms", r.elapsedMs}};
  return j.dump();
}

std::string PortJson(const std::string &event, const std::string &port, const std::string &error) {
  nlohmann::ordered_json j = {{"event", event}, {"port", port}};
  if (!error.empty()) j["error"] = error;
  return j.dump();
}

std::string RetryJson(std::uint32_t staleId, std::uint32_t newId) {
  const nlohmann::ordered_json j = {{"event", "retry"}, {"stale_id", staleId}, {"id", newId}};
  return j.dump();
}

std::string CommandResultJson(const std::string &command, const fqclient::CommandResult &r) {
  const nlohmann::ordered_json j = {{"event", "answer"},
                                    {"command", command},
                                    {"id", r.id},
                                    {"accepted", r.accepted},
                                    {"reason", r.reason}};
  return j.dump();
}

} // namespace quilltool
