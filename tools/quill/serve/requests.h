// What a client may ask of quill serve, read from JSON and checked in full before anything is
// handed to a controller: the method by its name in one table, the type of every value, its
// range, and no key besides the ones the method takes.
//
// Two forms carry the same requests. A program's message (the API, over the Unix socket or
// POST /api/v1) is {"id": ..., "method": "run", "params": {...}}, over HTTP with the client's
// secret beside them as "client". The page's body (POST /api/command) is flat: {"command":
// "run", "client": ..., "seq": ..., and the params}.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

// A message the server does not take; what() says why, in words for the client.
class BadRequest : public std::runtime_error {
 public:
  enum class Kind {
    Malformed,     // not JSON, not an object, too long, a key twice, a nested value
    UnknownMethod, // no method of that name
    BadParams,     // a key the method does not take, one missing, a value of the wrong type
                   // or out of its range
  };
  BadRequest(Kind kind, const std::string &what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

enum class Verb {
  Identify,  // who this client is, who else is connected, who holds each axis
  Subscribe, // frames and events from now on (a program; a page's stream has them)
  Status,    // the axes as a new client first sees them
  Hello,     // the controller's hello frame, as it last came
  Take,      // control of an axis (force: from another client, stopping its motion first)
  GiveBack,  // control given back
  Keep,      // the heartbeat that vouches for the holder's motions
  Stop,      // anyone, always
  StopAll,
  Jog,
  Run,
  Load,
  Goto,  // to a position counted from the origin the controller reports
  Move,  // by a distance
  Plain, // a plain command of the controller (RELEASE, ZERO, LIMIT): see PlainCommand
  Macro, // one of the axis's macros from quill.toml, by its index
};

// A command the controller answers with a word, moving nothing: `WORD id n...`, sent by
// fqclient::Client::Command with the request's numbers, under control. Its method's row says
// which word it sends and whether it is refused ("busy") while the axis moves.
struct PlainCommand {
  std::string_view word;
  bool refusedWhileMoving = false;
};

struct Request {
  Verb verb = Verb::Stop;
  std::string_view method; // its row's name in the table of methods (none if the server made it)
  std::string client;      // the client's secret; for a STOP anything or nothing
  std::uint64_t seq = 0;   // the page's own count of what it sent, 0 if not given
  int axis = -1;           // -1 for those that name none
  std::int64_t direction = 0;
  std::int64_t rateHz = 0;
  std::int64_t steps = 0;            // Run, Load
  std::int64_t durationMs = 0;       // Run, Load
  std::int64_t target = 0;           // Goto: steps from the origin; Move: the distance in steps
  bool force = false;                // Take
  bool frames = true;                // Subscribe
  std::string label;                 // Identify: a few words to show beside the client's name
  std::int64_t macro = 0;            // Macro: its index in the axis's list
  PlainCommand plain;                // Plain: what is sent
  std::vector<std::int64_t> numbers; // Plain: the numbers after its id, in the row's order
};

// A program's request with its id, as its answer must carry it.
struct Call {
  nlohmann::json id;
  Request request;
  // "expires": the Unix time in ms after which the request must not be carried out (a
  // request that may have waited on its way, as one through a broker).
  std::optional<std::int64_t> expiresMs;
};

inline constexpr std::size_t kLongestBody = 1024;    // the page's
inline constexpr std::size_t kLongestMessage = 4096; // a program's, whole
inline constexpr std::size_t kSecretLength = 32;     // hex digits
inline constexpr std::int64_t kMostMacros = 64;      // of one controller

// Each throws BadRequest. axes: how many controllers are served (axis must be below it).
Request ReadRequest(std::string_view body, int axes); // the page's form
Request ReadKeep(std::string_view body);              // the page's keep: client and seq only
// A program's message. id is set as soon as the message shows one (an error's answer
// carries it); with secretGiven, "client" must be there (over HTTP), else it must not be.
Call ReadCall(std::string_view message, int axes, bool secretGiven, nlohmann::json &id);

// STOP and STOP ALL are obeyed from anyone with the token: no secret is needed for them.
bool AnyoneMay(Verb verb);
// Moves the axis: refused without control, and dropped by a STOP queued after it.
bool StartsMotion(Verb verb);
// Carried out by an axis's thread (the others are answered at once).
bool ForAnAxis(Verb verb);

// The method's name; the plain commands share one verb, so for them it is "plain" (the
// request's method names which).
std::string_view VerbName(Verb verb);

} // namespace quilltool::serve
