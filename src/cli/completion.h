#pragma once

// Shell completion scripts for the whole command tree. The scripts complete subcommands
// and option names from tables written into them; they never call the program back.
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_tree.h"

namespace orvane::cli {

// The shells a script can be generated for, as the error messages list them.
inline constexpr std::string_view completionShells = "zsh bash fish";

// The script for `shell` ("zsh", "bash" or "fish") without its last line break; nullopt for
// any other shell.
std::optional<std::string> completionScript(std::string_view shell, const CommandNode& root);

}  // namespace orvane::cli
