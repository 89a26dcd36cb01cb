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

void Calibrate::run(CommandContext&) const { notAvailable("calibrate"); }

}  // namespace orvane::cli
