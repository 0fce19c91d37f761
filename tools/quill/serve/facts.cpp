// The facts of the welcome event, from the client library's constants and words.
#include "facts.h"

#include <string>

#include "client.h"
#include "commands.h"
#include "frames.h"
#include "registry.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

// A two-element array, low then high; a pair of numbers stays an array in nlohmann's brace rules,
// since an object needs string keys.
json RangeJson(fqclient::Range range) {
  return {range.low, range.high};
}

json ReasonMeanings() {
  // Begun as an object, so an empty table would still give {} rather than null.
  json reasons = json::object();
  for (const fqclient::ReasonWord &reason : fqclient::kReasonWords)
    reasons[std::string(reason.word)] = reason.meaning;
  return reasons;
}

// Asks Status::Moving() about each mode listed here, so the rule for what moves stays in the
// client library; a mode missing from this list is never reported.
json MovingModes() {
  json moving = json::array();
  for (const fqclient::Mode mode : {fqclient::Mode::Released, fqclient::Mode::Hold,
                                    fqclient::Mode::Jog, fqclient::Mode::Load}) {
    // A fresh status each pass: only the mode differs from the defaults when Moving() judges it.
    fqclient::Status status;
    status.mode = mode;
    if (status.Moving()) moving.push_back(fqclient::ModeName(mode));
  }
  return moving;
}

} // namespace

json Facts() {
  return {{"ranges",
           {{"runRateHz", RangeJson(fqclient::kRunRateHz)},
            {"loadRateHz", RangeJson(fqclient::kLoadRateHz)},
            {"steps", RangeJson(fqclient::kSteps)},
            {"durationMs", RangeJson(fqclient::kDurationMs)},
            {"limitSteps", RangeJson(fqclient::kLimitSteps)}}},
          {"reasons", ReasonMeanings()},
          {"movingModes", MovingModes()},
          {"keepEveryMs", kPageKeepEveryMs},
          {"keepFreshMs", kKeepFreshMs},
          {"silentAfterMs", fqclient::kStatusBoundMs}};
}

} // namespace quilltool::serve
