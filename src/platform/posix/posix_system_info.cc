/*
 * Implements SystemInfo for POSIX systems. The machine model, the OS version and the executable
 * path are delegated to functions given at construction. The home directory, effective uid,
 * processor count and system paths are worked out here from the environment, the password database
 * and the system root.
 */
#include "platform/posix/posix_system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/emulator/backend_choice.h"

namespace orvane::platform {

PosixSystemInfo::PosixSystemInfo(std::filesystem::path systemRoot,
                                 std::function<std::string()> machineModel,
                                 std::function<std::string()> osVersion,
                                 std::function<std::filesystem::path()> executablePath)
    : systemRoot_(std::move(systemRoot)),
      machineModel_(std::move(machineModel)),
      osVersion_(std::move(osVersion)),
      executablePath_(std::move(executablePath)) {}

std::string PosixSystemInfo::machineModel() { return machineModel_(); }

std::string PosixSystemInfo::osVersion() { return osVersion_(); }

std::filesystem::path PosixSystemInfo::homeDirectory() {
  // A set but empty HOME falls through to the password entry of the effective uid. When neither
  // gives a directory, the result is "/".
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

unsigned PosixSystemInfo::effectiveUid() { return ::geteuid(); }

int PosixSystemInfo::activeProcessorCount() {
  const auto n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown; it is reported as 1, so callers
  // never get zero.
  return n ? int(n) : 1;
}

std::filesystem::path PosixSystemInfo::systemPath(const std::filesystem::path& absolute) {
  // The mapping is left to underSystemRoot, given the root passed at construction.
  return underSystemRoot(systemRoot_, absolute);
}

std::filesystem::path PosixSystemInfo::executablePath() { return executablePath_(); }

}  // namespace orvane::platform
