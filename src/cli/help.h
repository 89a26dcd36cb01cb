#pragma once

// The texts the command line shows a user: help, usage lines, the error block and the
// JSON help dump.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_tree.h"

namespace orvane::cli {

// `text` wrapped to `width` columns, every non-empty line indented by `indent` blanks.
std::string wrapText(std::string_view text, std::int64_t width, std::int64_t indent);

// "orvane set <rpm> [--fan <fan>]".
std::string usageLine(const CommandPath& path);

// The help of the last command on `path`. A subcommand's help ends with a line break; the
// root's ends with its closing hint.
std::string helpText(const CommandPath& path, std::int64_t width);

// An argument's line after "Help:  ": the name as typed (for an option), its value name and
// its help text; empty when the argument has no help text.
std::string argumentHelpLine(const ArgumentEntry& argument, std::string_view typedName);

// "Error: " and the message (when not empty), the "Help:  " line (when not empty), the
// usage line and the help hint of `path`, joined by line breaks.
std::string errorBlock(std::string_view message, std::string_view helpLine,
                       const CommandPath& path);

// The whole tree as JSON, pretty-printed with sorted keys.
std::string helpDump(const CommandNode& root);

}  // namespace orvane::cli
