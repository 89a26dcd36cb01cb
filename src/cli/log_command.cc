// `log`: the data recorder in the foreground for a duration or until Ctrl-C (or another
// stop signal, or the loss of standard output's reader), which stops it so that it still
// ends its session.
#include "cli/log_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "cli/stop_path.h"
#include "core/fan_control.h"
#include "core/text_format.h"
#include "core/thermal_logger.h"

namespace orvane::cli {

std::optional<double> parseDuration(std::string_view text) {
  constexpr std::string_view blank = " \t";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return std::nullopt;
  std::string word(text.substr(first, text.find_last_not_of(blank) - first + 1));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });

  auto seconds = [](std::string_view number, double unit) -> std::optional<double> {
    auto value = readDouble(number);
    if (!value || !std::isfinite(*value * unit)) return std::nullopt;
    return *value * unit;
  };
  constexpr std::pair<char, double> units[] = {{'h', 3600.0}, {'m', 60.0}, {'s', 1.0}};
  for (const auto& [suffix, unit] : units) {
    if (word.back() != suffix) continue;
    if (auto d = seconds(std::string_view(word).substr(0, word.size() - 1), unit)) return d;
  }
  return seconds(word, 1.0);
}

std::string durationText(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return "indefinite";
  auto count = [](double value, const char* unit) {
    const double whole = std::trunc(value);
    // A count beyond 64 bits is shown in the number's shortest text ("2.5e+20h").
    const bool fits = whole < 9223372036854775808.0 && whole >= -9223372036854775808.0;
    return (fits ? truncatedText(whole) : shortestText(whole)) + unit;
  };
  const double d = *seconds;
  if (d >= 3600) return count(d / 3600, "h");
  if (d >= 60) return count(d / 60, "m");
  return count(d, "s");
}

namespace {

// How long a stop waits, in real time, for the recorder to finish its session before it
// ends the process.
constexpr std::chrono::seconds sessionWait{5};

}  // namespace

void Log::run(CommandContext& ctx) const {
  if (!ThermalLogger::sampleIntervalFor(rate)) throw UsageError(invalidRateMessage);

  // Blocked before the session folder is made and the old sessions are swept: a stop from
  // here on ends a session that is complete, never an empty folder.
  StopPath stopPath(ctx);
  // The recorder's sampling never waits on standard output.
  CommandConsole console(ctx);
  runWithConsole(ctx, console, [&] {
    auto fans = std::make_shared<FanControl>(ctx.platform, ctx.eventLog);
    const std::optional<double> seconds = duration ? parseDuration(*duration) : std::nullopt;
    std::optional<std::filesystem::path> outputDir;
    if (output) {
      outputDir = output->empty() ? std::filesystem::current_path()
                                  : std::filesystem::absolute(std::filesystem::path(*output));
    }
    ThermalLogger logger(fans, rate, seconds, outputDir, noExpire, ctx.platform);
    ThermalLogger::cleanExpired(ctx.platform);

    const std::string session = logger.outputPath().string();
    console.print("Orvane Log\n  Rate: " + shortestText(rate) +
                  " Hz\n  Duration: " + durationText(seconds) + "\n  Output: " + session +
                  "\n  Auto-delete: " + (noExpire ? "off" : "after 24h") +
                  "\n\nLogging... Ctrl-C to stop.\n");

    logger.onSample = [&console](const std::string& line) { console.print(line); };
    // The first stop prints the stop line and stops the recorder, whose session then ends
    // as usual; should it not have ended within the session wait, the process ends.
    stopPath.run(
        {
            .stopLoop =
                [&] {
                  // Queued before the recorder stops (queueing never waits on the reader), so
                  // that the line comes before the closing lines of the recording it ends.
                  console.printClosing("\n\nStopping...");
                  logger.stop();
                },
            .workEndWait = sessionWait,
            .console = &console,
        },
        [&] {
          logger.run();
          console.printClosing("\nLog saved to: " + session +
                               "\n  thermal.csv   — sensor readings + fan state\n"
                               "  processes.csv — top processes by CPU\n"
                               "  metadata.json — session info + data dictionary");
        });
  });
}

}  // namespace orvane::cli
