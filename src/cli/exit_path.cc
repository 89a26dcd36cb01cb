/*
 * runMain parses the arguments and either prints the parser's text with its status, or runs the
 * chosen command. A UsageError gives status 64, any other std::exception gives "Error: " and 1,
 * and success gives 0. `out` is flushed before any error text, so the output comes first.
 */
#include "cli/exit_path.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "platform/stop_signals.h"

namespace orvane::cli {
namespace {

// Every text is printed followed by one line break; an empty text prints nothing.
void printText(std::ostream& stream, const std::string& text) {
  if (text.empty()) return;
  stream << text << '\n';
  stream.flush();
}

}  // namespace

void endProcessNow(int status) {
  // _Exit runs no atexit handlers or destructors, so every C output stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

void printOrStop(std::ostream& out, const std::string& line) {
  // A stop is requested only when this write turned a good stream bad and the last write found no
  // reader.
  const bool wasGood = out.good();
  out << line << '\n';
  out.flush();
  if (wasGood && out.fail() && platform::lastWriteFoundNoReader()) platform::StopSignals::request();
}

int runMain(const std::vector<std::string>& args, const ParserEnvironment& env,
            CommandContext& ctx) {
  ParseOutcome outcome = parseCommandLine(args, env);
  if (!outcome.command) {
    printText(outcome.toStandardError ? ctx.err : ctx.out, outcome.text);
    return outcome.exitStatus;
  }
  try {
    std::visit([&](const auto& command) { command.run(ctx); }, *outcome.command);
  } catch (const UsageError& e) {
    ctx.out.flush();
    printText(ctx.err, usageErrorBlock(e.what()));
    return 64;
  } catch (const std::exception& e) {
    ctx.out.flush();
    printText(ctx.err, std::string("Error: ") + e.what());
    return 1;
  }
  ctx.out.flush();
  return 0;
}

}  // namespace orvane::cli
