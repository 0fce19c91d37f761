// Each error code's HTTP status and name, once.
#include "api_error.h"

#include <array>

namespace quilltool::serve {

namespace {

// Turns each ErrorCode into its HTTP status and name through one table, and builds the two JSON
// forms of an error on top of it. Both lookups go through Info, so a code's status and name come
// from the same row.
struct CodeInfo {
  ErrorCode code;
  int status;
  const char *name;
};

// Rows may stand in any order except the last, which Info falls back on. The size must match the
// rows: a spare element would be zero-filled at the back, giving status 0 and a null name.
constexpr std::array<CodeInfo, 16> kCodes{{
    {ErrorCode::Malformed, 400, "malformed"},
    {ErrorCode::UnknownMethod, 400, "unknown_method"},
    {ErrorCode::BadParams, 400, "bad_params"},
    {ErrorCode::Unauthorized, 401, "unauthorized"},
    {ErrorCode::Forbidden, 403, "forbidden"},
    {ErrorCode::NoControl, 403, "no_control"},
    {ErrorCode::UnknownClient, 403, "unknown_client"},
    {ErrorCode::NotFound, 404, "not_found"},
    {ErrorCode::MethodNotAllowed, 405, "method_not_allowed"},
    {ErrorCode::Busy, 409, "busy"},
    {ErrorCode::Superseded, 409, "superseded"},
    {ErrorCode::Gone, 503, "gone"},
    {ErrorCode::Silent, 503, "silent"},
    {ErrorCode::NotStarted, 504, "not_started"},
    {ErrorCode::Timeout, 504, "timeout"},
    {ErrorCode::Internal, 500, "internal"},
}};

// A linear search; a code without a row is reported as Internal, 500.
const CodeInfo &Info(ErrorCode code) {
  for (const CodeInfo &info : kCodes) {
    if (info.code == code) return info;
  }
  return kCodes.back();
}

} // namespace

int HttpStatus(ErrorCode code) {
  return Info(code).status;
}

std::string_view CodeName(ErrorCode code) {
  return Info(code).name;
}

nlohmann::json ErrorBody(const ApiError &error) {
  return {{"error", error.what()}, {"code", CodeName(error.code())}};
}

nlohmann::json ErrorObject(const ApiError &error) {
  return {{"code", CodeName(error.code())}, {"message", error.what()}};
}

// Kinds other than the two named become BadParams; the message is kept unchanged.
ApiError FromBadRequest(const BadRequest &bad) {
  switch (bad.kind()) {
    case BadRequest::Kind::Malformed:
      return ApiError(ErrorCode::Malformed, bad.what());
    case BadRequest::Kind::UnknownMethod:
      return ApiError(ErrorCode::UnknownMethod, bad.what());
    default:
      return ApiError(ErrorCode::BadParams, bad.what());
  }
}

} // namespace quilltool::serve
