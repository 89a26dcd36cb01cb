#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/platform.h"

namespace orvane::platform {

// A file a command writes where the user said (`discover --output`). The bytes go whole or
// not at all: a new file beside the name is renamed over it, so a reader sees the old file
// or the whole new one, and an earlier file stays as it was when the write fails. A FIFO
// or a device at the name is written into as it stands. The path is used as typed.
//
// A user's own run follows links: a link at the name to a regular file has that file
// replaced and stays a link.
//
// Root's run (as `SystemInfo` tells) never writes through a link at the name: the link is
// replaced. Below the home directory every folder is reached as HomeDirectory reaches it
// (in another user's home: without following a link, what is created given to the home's
// owner); elsewhere the new file belongs to the folder's owner. An existing regular file
// passes its owner and permissions on to the file that replaces it. In a folder with the
// sticky bit, such as /tmp, an entry of another user at the name is left alone: one not
// owned by root, the folder's owner or the home's owner.

// Root left another user's entry in a sticky folder in place; the message names it.
class OutputRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws std::filesystem::filesystem_error for the system's failures (NotAFolderError for
// a link on root's walk below the home) and OutputRefusedError.
void writeOutputFile(SystemInfo& system, const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvane::platform
