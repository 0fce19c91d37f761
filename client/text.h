// Text helpers of the host programs: typed lines read as words, received bytes made fit to show.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace fqclient {

// The words of a line, split at runs of white space.
std::vector<std::string> Words(const std::string &line);

// text as it may be shown in a message: printable ASCII kept, every other byte as \xNN. Text
// longer than maxChars is cut there and "..." added.
std::string Printable(std::string_view text,
                      std::size_t maxChars = std::numeric_limits<std::size_t>::max());

} // namespace fqclient
