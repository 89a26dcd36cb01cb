// The running executable's path as the dynamic loader recorded it; the buffer sizes and
// the resolution to a canonical path are executablePathFrom's.
#include <mach-o/dyld.h>

#include "platform/macos/macos_backend.h"
#include "platform/posix/executable_path.h"

namespace orvane::platform {

std::filesystem::path loaderExecutablePath() {
  return executablePathFrom(
      [](char* buffer, std::uint32_t& size) { return _NSGetExecutablePath(buffer, &size); });
}

}  // namespace orvane::platform
