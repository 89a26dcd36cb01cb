// Minimal stand-in: selects a subcommand by name. The full parser replaces this file.
#include "cli/parser.h"

namespace orvane::cli {

ParseOutcome parseCommandLine(const std::vector<std::string>& args, const ParserEnvironment&) {
  ParseOutcome o;
  if (args.empty()) {
    o.text = "OVERVIEW: Fan control for Apple Silicon MacBooks";
    return o;
  }
  const std::string& name = args[0];
  if (name == "status") o.command = Status{};
  else if (name == "max") o.command = Max{};
  else if (name == "auto") o.command = Auto{};
  else {
    o.text = "Error: Unexpected argument '" + name + "'\n" + "Usage: orvane <subcommand>\n" +
             "  See 'orvane --help' for more information.";
    o.toStandardError = true;
    o.exitStatus = 64;
  }
  return o;
}

std::string usageErrorBlock(const std::string& message) {
  return "Error: " + message + "\nUsage: orvane <subcommand>\n  See 'orvane --help' for more information.";
}

}  // namespace orvane::cli
