// What quill prints: the controller's state and results in words, and their JSON forms.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "client.h"
#include "units.h"

namespace quilltool {

// "PULSE_LIMIT: step budget used up"
std::string ReasonText(std::string_view word);
std::string HelloText(const fqclient::Hello &hello);
// Several lines, one per value, for `status`; the position also in units when given.
std::string StatusBlock(const fqclient::Status &status,
                        const std::optional<fqclient::Units> &units = std::nullopt);
// One line, for `watch` and the console's status line.
std::string StatusLine(const fqclient::Status &status,
                       const std::optional<fqclient::Units> &units = std::nullopt);
// "[#####-----]  200/400 pulses  position 200  800 Hz  1.2 s"; no bar when barWidth is 0.
std::string ProgressText(const fqclient::Progress &progress, int barWidth);
// One line of JSON: {"event":"end","outcome":"ended","reason":...}.
std::string MotionResultJson(const fqclient::MotionResult &result);
std::string RetryJson(std::uint32_t staleId, std::uint32_t newId);
std::string CommandResultJson(const std::string &command, const fqclient::CommandResult &result);

} // namespace quilltool
