// Text and JSON for quill's output.
#include "report.h"

#include "port_lock.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "errors.h"
#include "mqtt.h" // BrokerError
#include "plan_walk.h"
#include "planning.h"
#include "text.h"

namespace quilltool {

namespace {

// Cuts to the tenth instead of rounding, unlike SecondsText: 1290 ms reads "1.2 s", so a running
// time is never shown ahead of itself.
std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return text;
}

// " = 12.5 mm" after a figure in steps, when the axis has a unit.
std::string AlsoInUnits(std::int64_t steps, const std::optional<fqclient::Units> &units) {
  return units ? " = " + fqclient::InUnits(steps, *units) : "";
}

// " = 10 mm/s" after a rate in Hz, when the axis has a unit.
std::string AlsoPerSecond(std::int64_t hz, const std::optional<fqclient::Units> &units) {
  return units ? " = " + fqclient::RateInUnits(hz, *units) : "";
}

// The position lines of `status`: from the origin; where the travel limit lies from it gets
// a line of its own when the origin is not the controller's 0.
std::string PositionLines(const fqclient::Status &s, const std::optional<fqclient::Units> &units) {
  // The unit's name appears once, after the upper end: "-1000..1000 (-12.5..12.5 mm)" at 80 steps
  // per mm.
  const auto range = [&units](std::int64_t low, std::int64_t high) {
    return std::to_string(low) + ".." + std::to_string(high) +
           (units ? " (" + fqclient::InUnitsValue(low, *units) + ".." +
                        fqclient::InUnits(high, *units) + ")"
                  : "");
  };
  const std::int64_t shown = fqclient::FromOrigin(s);
  if (s.origin == 0) {
    return "position   " + StepsText(shown, units) + " (origin 0, travel limit " +
           range(-s.limit, s.limit) + ")\n";
  }
  // The limit is symmetric about the controller's 0, so seen from the origin it shifts the other
  // way: with limit 5000 and origin 200, travel is -5200..4800.
  return "position   " + StepsText(shown, units) + " from the origin (which is at " +
         std::to_string(s.origin) + " of the controller's count: " + std::to_string(s.position) +
         ")\ntravel     " + range(-s.limit - s.origin, s.limit - s.origin) +
         " from the origin: the limit " + std::to_string(s.limit) +
         " either side of the controller's 0\n";
}

} // namespace

// Words from the line are shown escaped: a controller's text never reaches the terminal as
// control characters.
std::string ReasonText(std::string_view word) {
  // The meaning is looked up by the raw word, and only the shown copy is escaped. A word without a
  // known meaning stands alone, with no colon.
  const std::string_view meaning = fqclient::ReasonMeaning(word);
  return fqclient::Printable(word) + (meaning.empty() ? "" : ": " + std::string(meaning));
}

std::string HelloText(const fqclient::Hello &hello) {
  return "firmware " + fqclient::Printable(hello.firmware) + ", protocol " +
         std::to_string(hello.protocol);
}

// PositionText is given no unit on purpose, so that the unit follows an equals sign, "1000 steps =
// 12.5 mm", instead of standing in brackets.
std::string StepsText(std::int64_t steps, const std::optional<fqclient::Units> &units) {
  return fqclient::PositionText(steps, std::nullopt) + AlsoInUnits(steps, units);
}

// The labels are padded to eleven characters, as in PositionLines, so a new line needs the same
// width to stay aligned. Motion id 0 means that none is running.
std::string StatusBlock(const fqclient::Status &s, const std::optional<fqclient::Units> &units) {
  return "mode       " + std::string(fqclient::ModeName(s.mode)) + ": " +
         std::string(fqclient::ModeMeaning(s.mode)) + "\n" + PositionLines(s, units) +
         "rate       " + std::to_string(s.current) + " Hz" + AlsoPerSecond(s.current, units) +
         " now, " + std::to_string(s.rate) + " Hz" + AlsoPerSecond(s.rate, units) + " asked\n" +
         "remaining  " + std::to_string(s.remaining) + " pulses" + AlsoInUnits(s.remaining, units) +
         "\n" + "motion     " + (s.motion == 0 ? std::string("none") : std::to_string(s.motion)) +
         "\n" + "last id    " + std::to_string(s.last) + "\n" + "reason     " +
         ReasonText(s.reason) + "\n";
}

// The result is at most width bytes long. A space right at width counts as a break, so "abc def
// ghi" cut at 7 keeps "abc def", and cut at 6 keeps "abc".
std::string CutAtWord(const std::string &text, std::size_t width) {
  if (text.size() <= width) return text;
  std::size_t end = text.rfind(' ', width);
  // With no space to break at, or only one at the very start, the text is cut hard at the width.
  if (end == std::string::npos || end == 0) return text.substr(0, width);
  // The pieces of a status line are parted by two spaces; this removes the one left before the
  // break.
  while (end > 0 && text[end - 1] == ' ')
    --end;
  return text.substr(0, end);
}

std::string StatusLine(const fqclient::Status &s, const std::optional<fqclient::Units> &units,
                       std::size_t width) {
  // In reading order; when the line is too wide, the highest drop ranks go first.
  struct Piece {
    std::string text;
    // Rank 0 is never dropped. Pieces of equal rank go together, such as the limit and the last id
    // at 5.
    int drop;
  };
  const std::string_view meaning = fqclient::ReasonMeaning(s.reason);
  // Where there is a unit, its name closes the rate piece once for both values: "400 Hz of 800 = 5
  // of 10 mm/s" at 80 steps per mm. Pieces that do not apply are empty strings and add nothing
  // when joined.
  std::vector<Piece> pieces = {
      {std::string(fqclient::ModeName(s.mode)), 0},
      {"  position " + std::to_string(fqclient::FromOrigin(s)) +
           AlsoInUnits(fqclient::FromOrigin(s), units),
       0},
      {"  origin " + std::to_string(s.origin), 6},
      {"  limit " + std::to_string(s.limit) + AlsoInUnits(s.limit, units), 5},
      {"  " + std::to_string(s.current) + " Hz" +
           (s.Moving() ? " of " + std::to_string(s.rate) : std::string()) +
           (units ? " = " + fqclient::InUnitsValue(s.current, *units) +
                        (s.Moving() ? " of " + fqclient::InUnitsValue(s.rate, *units) : "") + " " +
                        units->name + "/s"
                  : std::string()),
       2},
      {s.Moving() ? "  motion " + std::to_string(s.motion) : std::string(), 3},
      {"  left " + std::to_string(s.remaining) + AlsoInUnits(s.remaining, units), 3},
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
  // Ranks go from 6 down to 1, and the loop stops as soon as the line fits. A width of 0 means no
  // limit and skips both this and the final cut.
  for (int rank = 6; width > 0 && line.size() > width && rank > 0; --rank) {
    for (Piece &p : pieces) {
      if (p.drop == rank) p.text.clear();
    }
    line = joined();
  }
  // Mode and position alone can still be too wide, hence the cut after the last rank is gone.
  return width > 0 ? CutAtWord(line, width) : line;
}

std::string ProgressText(const fqclient::Progress &p, int barWidth, std::int64_t origin,
                         const std::optional<fqclient::Units> &units) {
  std::string text;
  if (barWidth > 0) {
    // The product is widened before the division: 300 of 1000 pulses on a bar of 20 fills 6 places
    // and leaves 14. A budget of 0 would divide by zero and gives an empty bar. Done must not
    // exceed the budget, or the length of the unfilled part would go negative.
    const auto filled =
        p.budget == 0 ? 0 : static_cast<int>(static_cast<long long>(p.done) * barWidth / p.budget);
    text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(barWidth - filled), '-') + "]  ";
  }
  const std::int64_t position = p.position - origin;
  return text + std::to_string(p.done) + "/" + std::to_string(p.budget) + " pulses  position " +
         std::to_string(position) + AlsoInUnits(position, units) + "  " +
         std::to_string(p.currentHz) + " Hz" + AlsoPerSecond(p.currentHz, units) + "  " +
         Seconds(p.elapsedMs);
}

// The position is the controller's own count, not taken from the origin as in OutcomeNote, so the
// two differ whenever the origin is not 0.
std::string MotionResultJson(const fqclient::MotionResult &r) {
  const nlohmann::ordered_json j = {
      {"event", "end"},           {"outcome", fqclient::OutcomeName(r.outcome)},
      {"reason", r.reason},       {"id", r.id},
      {"retried", r.retried},     {"position", r.status.position},
      {"elapsed_ms", r.elapsedMs}};
  return j.dump();
}

// The error key is there only when there is an error to tell, so a reader can test for the key
// itself.
std::string PortJson(const std::string &event, const std::string &port, const std::string &error) {
  nlohmann::ordered_json j = {{"event", event}, {"port", port}};
  if (!error.empty()) j["error"] = error;
  return j.dump();
}

std::string RetryJson(std::uint32_t staleId, std::uint32_t newId) {
  const nlohmann::ordered_json j = {{"event", "retry"}, {"stale_id", staleId}, {"id", newId}};
  return j.dump();
}

// Returned as an object, not as text, so that it can be handed straight to a log note as RunPlan
// does with the overload below.
nlohmann::ordered_json OutcomeNote(std::string_view command, const fqclient::MotionResult &r) {
  return {{"event", "outcome"}, {"command", command}, {"outcome", fqclient::OutcomeName(r.outcome)},
          {"reason", r.reason}, {"id", r.id},         {"position", fqclient::FromOrigin(r.status)}};
}

// RunPlan serves move as well as goto, so both are noted under the command "goto". The motions
// figure counts those started, not those planned.
nlohmann::ordered_json OutcomeNote(const fqclient::WalkResult &walk, std::int64_t origin) {
  return {{"event", "outcome"},
          {"command", "goto"},
          {"outcome", fqclient::OutcomeName(walk.outcome)},
          {"motions", walk.started},
          {"position", walk.position - origin}};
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

namespace quilltool {

std::string PortJson(const fqclient::PortInfo &port) {
  nlohmann::ordered_json j = {{"path", port.path}, {"usb", port.usb}};
  if (port.usb) {
    // Room for four hex digits and the terminator. The mask keeps the value to 16 bits, so the
    // text is always four digits: 0x483 becomes "0483".
    char id[8];
    std::snprintf(id, sizeof id, "%04x", port.vendorId & 0xFFFF);
    j["vendor_id"] = id;
    std::snprintf(id, sizeof id, "%04x", port.productId & 0xFFFF);
    j["product_id"] = id;
    j["serial_number"] = port.serialNumber;
    j["manufacturer"] = port.manufacturer;
    j["product"] = port.product;
  }
  j["description"] = port.description;
  j["st_link"] = port.LooksLikeStLink();
  // Device strings need not be valid UTF-8, and the library's default would throw on a bad byte;
  // here it becomes a replacement character. The -1 keeps the object on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Each hint ends with a newline, so hints can be joined in any order and Fail can print them right
// after its message.
constexpr const char kWhichPort[] =
    "  check: the port: quill list shows the serial ports; on a Nucleo it is the ST-LINK's\n"
    "         /dev/ttyACM* (--port auto picks it)\n";
constexpr const char kDialout[] =
    "  check: permission: serial ports belong to the group dialout; add yourself with\n"
    "         sudo usermod -aG dialout $USER and log in again (or see docs/board.md)\n";
constexpr const char kPowered[] =
    "  check: the board: powered (USB cable in, red LED LD3 lit) and flashed with fen-quill;\n"
    "         on a USB-serial adapter, 115200 baud 8N1 with RX and TX crossed\n";

// The hints hang on the wording of the error, so rewording a message elsewhere can silently change
// which hint is shown.
bool Says(const std::exception &e, const char *text) {
  return std::string(e.what()).find(text) != std::string::npos;
}

} // namespace

// Goes from the specific to the general: error types first, then words in the message, and for
// anything unmatched both the port and the permission hint. A busy port or a --port auto problem
// gets no hint.
std::string ConnectionHint(const fqclient::TransportError &e) {
  if (dynamic_cast<const fqclient::PortBusyError *>(&e) != nullptr || Says(e, "--port auto")) {
    return "";
  }
  if (dynamic_cast<const fqclient::BrokerError *>(&e) != nullptr) {
    return "  check: the broker's address, the login's password ($QUILL_MQTT_PASSWORD), and that\n"
           "         the rig runs quill serve --broker there\n";
  }
  if (Says(e, "Permission denied")) return kDialout;
  if (Says(e, "No such file") || Says(e, "not a serial port")) return kWhichPort;
  if (Says(e, "port gone")) {
    return "  check: the USB cable and the board's power; a motion that was running has ended\n"
           "         on its lease within 750 ms\n";
  }
  return std::string(kWhichPort) + kDialout;
}

// A missing answer while frames still arrive points at one lost command. Any other timeout puts
// the line itself in doubt, so the port and the board's power are suggested.
std::string TimeoutHint(const fqclient::TimeoutError &e) {
  if (e.kind() == fqclient::TimeoutError::Kind::Answer) {
    return "  check: frames come, so the line is up; the command was probably lost on the wire:\n"
           "         quill status shows the state before you try again\n";
  }
  return std::string(kWhichPort) + kPowered;
}

} // namespace quilltool
