/*
 * Parses the command line, then either prints parse-only text on standard error, runs the chosen
 * command, or prints a request's text product on standard output. An error that escapes a command
 * becomes an exit status and a standard-error text through exitOutcome. A vanished reader on
 * standard output is not treated as a failure.
 */
#include "cli/run_main.h"

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "platform/posix/failure_text.h"
#include "platform/posix/stop_signals.h"

namespace orvane::cli {
namespace {

// Every text is printed followed by one line break; an empty text prints nothing.
void printText(std::ostream& stream, const std::string& text) {
  if (text.empty()) return;
  stream << text << '\n';
  stream.flush();
}

}  // namespace

// std::_Exit ends the process at once: no destructors or atexit handlers run.
void endProcessNow(int status) { std::_Exit(status); }

void printProduct(std::ostream& out, const std::string& text) {
  if (!text.empty()) out << text << '\n';
  out.flush();
  // A failed write turns into an error unless the reader has gone (broken pipe), which returns
  // quietly so the run keeps its status.
  if (!out.fail()) return;
  const std::error_code error = platform::lastWriteError();
  if (error != std::errc::broken_pipe)
    throw std::runtime_error(platform::failureText("standard output", error));
}

// UsageError is caught first so it maps to 64 rather than the general 1.
ExitOutcome exitOutcome(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UsageError& e) {
    return {64, usageErrorBlock(e.what())};
  } catch (const std::exception& e) {
    return {1, std::string("Error: ") + e.what()};
  }
}

int runMain(const std::vector<std::string>& args, const ParserEnvironment& env,
            CommandContext& ctx) {
  ParseOutcome outcome = parseCommandLine(args, env);
  // A parse that yields no command but asks for standard error skips standard output entirely and
  // keeps the parser's status.
  if (!outcome.command && outcome.toStandardError) {
    printText(ctx.err, outcome.text);
    return outcome.exitStatus;
  }
  try {
    if (outcome.command) {
      std::visit([&](const auto& command) { command.run(ctx); }, *outcome.command);
    } else {
      // A help text, the version, a completion script: the request's product.
      printProduct(ctx.out, outcome.text);
    }
  } catch (const std::exception&) {
    const ExitOutcome exit = exitOutcome(std::current_exception());
    // Standard output is flushed first so a command's lines appear before its error text.
    ctx.out.flush();
    printText(ctx.err, exit.text);
    return exit.status;
  }
  ctx.out.flush();
  // A command that returns normally exits 0; a text-only request keeps the parser's status.
  return outcome.command ? 0 : outcome.exitStatus;
}

}  // namespace orvane::cli
