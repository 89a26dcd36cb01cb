// Commands whose work is not part of this build yet: each ends with a clear error.
#include <stdexcept>
#include <string>

#include "cli/commands.h"

namespace orvane::cli {
namespace {

[[noreturn]] void notAvailable(const std::string& name) {
  throw std::runtime_error("'orvane " + name + "' is not available in this build yet");
}

}  // namespace

void Log::run(CommandContext&) const { notAvailable("log"); }
void Install::run(CommandContext&) const { notAvailable("install"); }
void Uninstall::run(CommandContext&) const { notAvailable("uninstall"); }
void Daemon::run(CommandContext&) const { notAvailable("daemon"); }

}  // namespace orvane::cli
