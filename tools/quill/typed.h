// What the controller will make of a line typed in capitals, judged from the last status
// frame before it goes out, so that the console can say why a refusal came even when the
// reason word is the same as the one before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frames.h"

namespace quilltool {

struct TypedVerdict {
  std::string word;  // the refusal the controller will answer with, empty if none is known
  std::string cause; // why, in words ("unknown word 'FOO'"), empty if none is known
};

// The controller's grammar and its acceptance rules: words, token counts, numbers, ranges,
// stale ids, starts while moving or towards the travel limit, ZERO and LIMIT while moving,
// a LIMIT the position lies outside.
// HELLO, STATUS, KEEP, STOP, RUN, LOAD, RELEASE, ZERO, LIMIT.
std::vector<std::string_view> ControllerWords();

TypedVerdict JudgeTypedLine(std::string_view line, const fqclient::Status &status);

} // namespace quilltool
