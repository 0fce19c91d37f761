// The one error type of quill serve's API: a code that says what went wrong, mapped to an
// HTTP status in one place, and a message in words for the page or program that asked.
#pragma once

#include <stdexcept>

#include "requests.h"
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

enum class ErrorCode {
  Malformed,    // not JSON, not an object, too long, a key twice, a nested value
  UnknownMethod,
  BadParams,    // a key the method does not take, one missing, a value of the wrong type or
                // out of its range, a target beyond the travel limit
  Unauthorized, // no or wrong token
  Forbidden,    // a foreign Host or Origin
  NoControl,    // the axis is held by another client, or by none: the message names it
  UnknownClient, // the client's secret names no connected client
  NotFound,
  MethodNotAllowed,
  Busy,         // a motion is running
  Superseded,   // a STOP came before the request started
  Gone,         // the controller is gone
  Silent,       // no status frame from the controller lately
  NotStarted,   // the axis did not take the request up in time
  Timeout,      // the controller did not answer in time
  Internal,
};

class ApiError : public std::runtime_error {
 public:
  ApiError(ErrorCode code, const std::string &message)
      : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

int HttpStatus(ErrorCode code);
std::string_view CodeName(ErrorCode code); // "no_control", ...
// {"error": message, "code": name}: the page's form
nlohmann::json ErrorBody(const ApiError &error);
// {"code": name, "message": message}: a program's answer's "error"
nlohmann::json ErrorObject(const ApiError &error);
// The error a message the server does not take gets.
ApiError FromBadRequest(const BadRequest &bad);

} // namespace quilltool::serve
