// What a client may ask of quill serve, read from a request's JSON body and checked in full
// before anything is handed to a controller: the method by its name, the type of every value,
// its range, and no key besides the ones the method takes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quilltool::serve {

// A body that is not a request the server takes; what() says why, in words for the page.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Verb { Take, Stop, StopAll, Jog, Run, Load, Goto, Release, Zero, Limit, Keep, Step, Macro };

struct Request {
  std::string client;    // the client's secret; may be anything for a STOP
  std::uint64_t seq = 0; // the client's own count of what it sent, 0 if not given
  Verb verb = Verb::Stop;
  int axis = -1; // -1 for StopAll
  std::int64_t direction = 0;
  std::int64_t rateHz = 0;
  std::int64_t steps = 0;      // Run, Load; Limit: the travel limit
  std::int64_t durationMs = 0; // Run, Load
  std::int64_t target = 0;     // Goto, in steps
  std::int64_t macro = 0;      // Macro: its index in the axis's list
};

inline constexpr std::size_t kLongestBody = 1024;
inline constexpr std::size_t kSecretLength = 32; // hex digits
inline constexpr std::int64_t kMostMacros = 64;   // of one controller

// Throws BadRequest. axes: how many controllers are served (axis must be below it).
Request ReadRequest(std::string_view body, int axes);
// The body of a keep (a heartbeat): the client and its number, nothing else.
Request ReadKeep(std::string_view body);

// STOP and STOP ALL are obeyed from anyone with the token: no secret is needed for them.
bool AnyoneMay(Verb verb);
// Moves the axis: refused without control, and dropped by a STOP queued after it.
bool StartsMotion(Verb verb);

std::string_view VerbName(Verb verb);

} // namespace quilltool::serve
