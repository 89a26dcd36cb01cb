#pragma once

#include "platform/platform.h"

namespace orvane::platform {

// Child processes through posix_spawn, waited for with waitpid. The child gets our
// environment; a child ended by a signal reports 128 + the signal number.
class PosixLauncher final : public ProcessLauncher {
 public:
  Result run(const std::filesystem::path& program, const std::vector<std::string>& args,
             bool toNullDevice) override;
};

}  // namespace orvane::platform
