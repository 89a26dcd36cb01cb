#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::platform {

// The system's description of a failure about a file, a folder or a program, naming it
// first as the Mac's own descriptions do: "<path>: <reason>". The reason alone when there
// is no path to name.
std::string failureText(const std::filesystem::path& path, std::error_code error);

// The same for a failure that the platform's file operations threw. The path named is the
// last one the error carries: for a replacement, the name it was to replace, not the new
// file beside it that the user never sees.
std::string failureText(const std::filesystem::filesystem_error& error);

}  // namespace orvane::platform
