// What a page needs to know of the protocol and of the server, sent in the first event of its
// stream, so that the page holds no copy of its own: the ranges the controller accepts, the
// reason words and what each means, the modes that move, and the server's own timings.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

// A page sends a keep this often while it vouches for a motion (the server wants one under
// 300 ms old), and treats its controller as silent after this long without a frame.
inline constexpr std::int64_t kPageKeepEveryMs = 120;

nlohmann::json Facts();

} // namespace quilltool::serve
