#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/parser.h"

namespace orvane::cli {

// The whole program short of process start-up: parses `args`, runs the chosen command and
// maps every outcome to its printed text and exit status (0, 64 or 1).
int runMain(const std::vector<std::string>& args, const ParserEnvironment& env,
            CommandContext& ctx);

}  // namespace orvane::cli
