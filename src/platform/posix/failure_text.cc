/*
 * Formats a failure as "<path>: <reason>", or the reason alone without a path; a thrown
 * filesystem_error names its second path when it has one.
 */
#include "platform/posix/failure_text.h"

namespace orvane::platform {

std::string failureText(const std::filesystem::path& path, std::error_code error) {
  if (path.empty()) return error.message();
  return path.string() + ": " + error.message();
}

std::string failureText(const std::filesystem::filesystem_error& error) {
  return failureText(error.path2().empty() ? error.path1() : error.path2(), error.code());
}

}  // namespace orvane::platform
