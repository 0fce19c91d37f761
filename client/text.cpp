// Text helpers of the host programs.
#include "text.h"

#include <cstdio>
#include <sstream>

namespace fqclient {

// Stateless text helpers: stream extraction splits a line, so quotes group nothing and a blank
// line gives no words, while bytes for messages are escaped one at a time.
std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

std::string Printable(std::string_view text, std::size_t maxChars) {
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < maxChars; ++i) {
    // Unsigned first: where char is signed, byte 0xE9 would be negative and reach %02X as
    // FFFFFFE9.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    }
  }
  if (text.size() > maxChars) shown += "...";
  return shown;
}

} // namespace fqclient
