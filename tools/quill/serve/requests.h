// What the page may ask of quill serve, read from a request's JSON body and checked in full
// before anything is handed to a controller: the type of every value, its range, and no key
// besides the ones the command takes.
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

enum class Verb { Take, Stop, StopAll, Jog, Run, Load, Goto, Release, Zero, Limit };

struct Request {
  std::string page;  // the page's id, as its event stream was given it
  std::uint64_t seq; // the page's own count of what it sent
  Verb verb = Verb::Stop;
  int axis = -1; // -1 for StopAll
  std::int64_t direction = 0;
  std::int64_t rateHz = 0;
  std::int64_t steps = 0;      // Run, Load; Limit: the travel limit
  std::int64_t durationMs = 0; // Run, Load
  std::int64_t target = 0;     // Goto, in steps
};

struct Heartbeat {
  std::string page;
  std::uint64_t seq;
};

inline constexpr std::size_t kLongestBody = 1024;
inline constexpr std::size_t kPageIdLength = 32; // hex digits

// Throws BadRequest. axes: how many controllers are served (axis must be below it).
Request ReadRequest(std::string_view body, int axes);
Heartbeat ReadHeartbeat(std::string_view body);

std::string_view VerbName(Verb verb);

} // namespace quilltool::serve
