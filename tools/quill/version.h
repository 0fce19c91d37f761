// quill's version, as `quill --version` and the --log record of each command give it.
#pragma once

namespace quilltool {

inline constexpr char kQuillVersion[] = "0.4.0";

} // namespace quilltool
