#pragma once

#include <string_view>

namespace orvane::platform {

// Writes `line` and a line feed to `fd` only when it can go at once: never waits for a
// reader. False, with nothing written, when `fd` cannot take the line now (a full pipe, a
// terminal stopped with Ctrl-S); the caller drops the line. A regular file is written as
// usual. Anything else gets at most PIPE_BUF bytes: a longer line is cut at a character
// boundary and still ends in its line feed. The descriptor's flags, which other processes
// may share, are left as they are. Thread-safe.
bool writeLineNow(int fd, std::string_view line);

// writeLineNow on standard error.
bool writeLineToStandardErrorNow(std::string_view line);

}  // namespace orvane::platform
