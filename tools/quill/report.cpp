// Text and JSON for quill's output.
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "text.h"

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

// Words from the line are shown escaped: a controller's text never reaches the terminal as
// control characters.
std::string ReasonText(std::string_view word) {
  const std::string_view meaning = fqclient::ReasonMeaning(word);
  return fqclient::Printable(word) + (meaning.empty() ? "" : ": " + std::string(meaning));
}

std::string HelloText(const fqclient::Hello &hello) {
  return "firmware " + fqclient::Printable(hello.firmware) + ", protocol " +
         std::to_string(hello.protocol);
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

std::string StatusLine(const fqclient::Status &s, const std::optional<fqclient::Units> &units) {
  std::string line = std::string(fqclient::ModeName(s.mode)) + "  position " +
                     std::to_string(s.position) + AlsoInUnits(s.position, units) + "  origin " +
                     std::to_string(s.origin) + "  limit " + std::to_string(s.limit) + "  " +
                     std::to_string(s.current) + " Hz";
  if (s.Moving()) line += " of " + std::to_string(s.rate) + "  motion " + std::to_string(s.motion);
  line += "  left " + std::to_string(s.remaining) + "  last " + std::to_string(s.last) + "  " +
          ReasonText(s.reason);
  return line;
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
