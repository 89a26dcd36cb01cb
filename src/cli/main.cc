// The `orvane` executable: builds the real platform and the event log and hands them, with
// the arguments, to the command line.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/run_main.h"
#include "core/logger.h"
#include "platform/posix/failure_text.h"
#include "platform/posix/line_write_now.h"
#include "platform/posix/standard_streams.h"
#include "platform/posix/stop_signals.h"

int main(int argc, char** argv) {
  using namespace orvane;
  // Before anything opens a descriptor: a stream the caller closed would hand its number to
  // the first file opened, the event log's among them, and the command's lines into it.
  if (const std::error_code error = platform::openClosedStandardStreams()) {
    std::cerr << "Error: " << platform::failureText("/dev/null", error) << '\n';
    return 1;
  }
  // Before any thread: no write to a reader that has gone, and no write past the file-size
  // limit, ends the process; the write fails and the command takes its error path.
  platform::ignoreBrokenPipeSignal();
  platform::ignoreFileSizeLimitSignal();
  // Standard error never waits on standard output. Tied, as the library starts it, every
  // line on std::cerr would first flush std::cout, and so wait behind a write that a reader
  // taking nothing holds up for ever, with standard output's lock held.
  std::cerr.tie(nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::ParserEnvironment env;
  if (const char* c = std::getenv("COLUMNS")) env.columns = c;
  if (const char* s = std::getenv("SHELL")) env.shell = s;
  if (const auto columns = platform::standardOutputColumns()) env.terminalWidth = *columns;
  platform::Platform* platform = nullptr;
  try {
    platform = &platform::defaultPlatform();
  } catch (const std::exception& e) {  // an environment setting the back end refuses
    std::cerr << "Error: " << e.what() << '\n';
    return 1;
  }
  // Never destroyed, since threads may still log while the process ends; held by a static
  // so that it stays reachable to the end (a leak checker sees it in use).
  static const EventLog* const eventLog = new EventLog(*platform);
  cli::CommandContext ctx{*platform, *eventLog, std::cout, std::cerr};
  // As the daemon's copies of its log lines: a notice that standard error cannot take at
  // once (a full pipe nobody reads) is dropped, and the command goes on.
  ctx.noticeNow = [](const std::string& line) { platform::writeLineToStandardErrorNow(line); };
  int status = cli::runMain(args, env, ctx);
  std::cout.flush();
  return status;
}
