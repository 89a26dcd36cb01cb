#include "cli/run_main.h"

#include <cstdlib>
#include <ostream>

namespace orvane::cli {
namespace {

// Every text is printed followed by one line break; an empty text prints nothing.
void printText(std::ostream& stream, const std::string& text) {
  if (text.empty()) return;
  stream << text << '\n';
  stream.flush();
}

}  // namespace

void endProcessNow(int status) { std::_Exit(status); }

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
  if (!outcome.command) {
    printText(outcome.toStandardError ? ctx.err : ctx.out, outcome.text);
    return outcome.exitStatus;
  }
  try {
    std::visit([&](const auto& command) { command.run(ctx); }, *outcome.command);
  } catch (const std::exception&) {
    const ExitOutcome exit = exitOutcome(std::current_exception());
    ctx.out.flush();
    printText(ctx.err, exit.text);
    return exit.status;
  }
  ctx.out.flush();
  return 0;
}

}  // namespace orvane::cli
