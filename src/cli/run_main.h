#pragma once

#include <exception>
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

// What the exit path makes of an error that leaves a command: the exit status (64 for a
// usage error, 1 for the rest) and the text printed on standard error. Anything but a
// std::exception is thrown on.
struct ExitOutcome {
  int status = 0;
  std::string text;
};
ExitOutcome exitOutcome(std::exception_ptr error);

}  // namespace orvane::cli
