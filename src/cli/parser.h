#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/commands.h"

namespace orvane::cli {

// What the parser reads from the environment: `COLUMNS`, `SHELL` and the width the
// terminal behind standard output reports (0 when none).
struct ParserEnvironment {
  std::optional<std::string> columns;
  std::optional<std::string> shell;
  int terminalWidth = 0;
};

// The parser's verdict on a command line: either a command to run, or a text to print
// (help, version, a completion script, the help dump, or a parse error's block) with the
// stream and exit status the exit path gives it.
struct ParseOutcome {
  std::optional<Command> command;
  std::string text;
  bool toStandardError = false;
  int exitStatus = 0;
};

// Parses the process arguments that follow the program name.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, const ParserEnvironment& env);
// The same against another command tree (tests).
ParseOutcome parseCommandLine(const std::vector<std::string>& args, const ParserEnvironment& env,
                              const CommandNode& root);

// The width help is wrapped to: `COLUMNS` when it reads as a whole number, else the
// terminal's width when it reports one, else 80.
std::int64_t screenWidth(const ParserEnvironment& env);

// The error block of a usage error raised by a command's `run`: the message, then the
// root's usage line and help hint (no trailing line break).
std::string usageErrorBlock(const std::string& message);

}  // namespace orvane::cli
