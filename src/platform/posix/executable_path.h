#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace orvane::platform {

// One query of the running executable's path as the loader recorded it: copies the path
// and a terminating zero into `buffer`, which holds `size` bytes, and returns 0; or, when
// the buffer is too small, returns -1 with `size` set to the bytes it needs.
using ExecutablePathQuery = std::function<int(char* buffer, std::uint32_t& size)>;

// The executable's canonical absolute path from such a query: a first query into a
// buffer of 1024 bytes, a second into one of the size asked for; the result resolved
// against the working directory and through symbolic links (the loader may report the
// path as the program was started, "./orvane" or a link). Empty when the queries fail or
// the path names no file any more.
std::filesystem::path executablePathFrom(const ExecutablePathQuery& query);

}  // namespace orvane::platform
