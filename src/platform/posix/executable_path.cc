#include "platform/posix/executable_path.h"

#include <string>
#include <system_error>
#include <vector>

namespace orvane::platform {

std::filesystem::path executablePathFrom(const ExecutablePathQuery& query) {
  std::uint32_t size = 1024;
  std::vector<char> buffer(size);
  if (query(buffer.data(), size) != 0) {
    // Asked for no more room than it had: a failure that no larger buffer mends.
    if (size <= buffer.size()) return {};
    buffer.assign(size, '\0');
    if (query(buffer.data(), size) != 0) return {};
  }
  buffer.back() = '\0';
  const std::filesystem::path reported(std::string(buffer.data()));
  if (reported.empty()) return {};
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(reported, ec);
  return ec ? std::filesystem::path() : resolved;
}

}  // namespace orvane::platform
