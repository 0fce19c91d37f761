// What quill prints: the controller's state and results in words, and their JSON forms.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <optional>

#include "client.h"
#include "errors.h"
#include "plan_walk.h"
#include "units.h"
#include "usb_ports.h"

namespace quilltool {

// "PULSE_LIMIT: step budget used up"
std::string ReasonText(std::string_view word);
std::string HelloText(const fqclient::Hello &hello);
// Several lines, one per value, for `status`: the position from the origin (planning.h's
// FromOrigin), distances and rates also in units when given.
std::string StatusBlock(const fqclient::Status &status,
                        const std::optional<fqclient::Units> &units = std::nullopt);
// "149 steps = 3.725 mm", or "149 steps" without units: for text already in brackets.
std::string StepsText(std::int64_t steps, const std::optional<fqclient::Units> &units);
// One line, for `watch` and the console's status line: the position from the origin,
// distances and rates also in units when given. With a width, the least telling
// values (origin, then limit and last id, the reason's meaning, ...) are left out until it
// fits, and what still does not is cut at a word boundary.
std::string StatusLine(const fqclient::Status &status,
                       const std::optional<fqclient::Units> &units = std::nullopt,
                       std::size_t width = 0);
// The text up to the last space that lets it fit in width, or cut at width if it has none.
std::string CutAtWord(const std::string &text, std::size_t width);
// "[#####-----]  200/400 pulses  position 200  800 Hz  1.2 s"; no bar when barWidth is 0. The
// position from the origin, and with units "position 200 = 2.5 mm  800 Hz = 10 mm/s".
std::string ProgressText(const fqclient::Progress &progress, int barWidth, std::int64_t origin,
                         const std::optional<fqclient::Units> &units);
// One line of JSON: {"event":"end","outcome":"ended","reason":...}.
std::string MotionResultJson(const fqclient::MotionResult &result);
// {"event":"port_gone","port":...,"error":...} and {"event":"reconnected","port":...}.
std::string PortJson(const std::string &event, const std::string &port, const std::string &error);
std::string RetryJson(std::uint32_t staleId, std::uint32_t newId);
// {"path":"/dev/ttyACM0","usb":true,"vendor_id":"0483",...,"st_link":true}
std::string PortJson(const fqclient::PortInfo &port);
// What to check next after a connection error or a timeout on a serial port, as lines
// starting "  check: "; empty when the message says it all (a busy port names its holder).
std::string ConnectionHint(const fqclient::TransportError &e);
std::string TimeoutHint(const fqclient::TimeoutError &e);
std::string CommandResultJson(const std::string &command, const fqclient::CommandResult &result);
// The --log's outcome entries: a motion's ({"event":"outcome","command":"RUN",...}) and a
// walk's ({"event":"outcome","command":"goto","outcome":"arrived",...}), positions from the
// origin.
nlohmann::ordered_json OutcomeNote(std::string_view command, const fqclient::MotionResult &result);
nlohmann::ordered_json OutcomeNote(const fqclient::WalkResult &walk, std::int64_t origin);

} // namespace quilltool
