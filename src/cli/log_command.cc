// `log`: the data recorder in the foreground for a duration or until Ctrl-C (or another
// stop signal, or the loss of standard output's reader), which stops it so that it still
// ends its session.
#include "cli/log_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "core/fan_control.h"
#include "core/text_format.h"
#include "core/thermal_logger.h"
#include "platform/stop_signals.h"

namespace orvane::cli {

std::atomic<ThermalLogger*> Log::activeLogger{nullptr};

std::optional<double> parseDuration(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  std::string word(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });

  auto seconds = [](std::string_view number, double unit) -> std::optional<double> {
    auto value = readDouble(number);
    if (!value || !std::isfinite(*value * unit)) return std::nullopt;
    return *value * unit;
  };
  constexpr std::pair<char, double> kUnits[] = {{'h', 3600.0}, {'m', 60.0}, {'s', 1.0}};
  for (const auto& [suffix, unit] : kUnits) {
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
    return (fits ? std::to_string(truncateToInt(whole)) : shortestText(whole)) + unit;
  };
  const double d = *seconds;
  if (d >= 3600) return count(d / 3600, "h");
  if (d >= 60) return count(d / 60, "m");
  return count(d, "s");
}

namespace {

// The Ctrl-C work on a thread of its own while the recorder runs on the caller's: the first
// stop signal prints the stop line and stops the recorder, whose session then ends as
// usual; should the recording not have ended within a few seconds of real time, the
// process ends. Later signals change nothing: they stay blocked.
class InterruptWork {
 public:
  // How long a stop waits, in real time, for the recorder to finish its session.
  static constexpr std::chrono::seconds kSessionWait{5};

  // `stopSignals` were blocked on this thread before anything of the session was made.
  InterruptWork(CommandContext& ctx, CommandConsole& console, platform::StopSignals stopSignals)
      : ctx_(ctx), console_(console), stopSignals_(stopSignals), thread_([this] { watch(); }) {}
  // Ends the watch for a signal once the recording is over.
  ~InterruptWork() {
    finish();
    platform::StopSignals::release(thread_);
    thread_.join();
    Log::activeLogger = nullptr;
  }
  InterruptWork(const InterruptWork&) = delete;
  InterruptWork& operator=(const InterruptWork&) = delete;

  // Marks the recording as over, its closing lines printed.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    done_.notify_all();
  }

 private:
  void watch() {
    stopSignals_.wait();
    std::unique_lock lock(mu_);
    if (finished_) return;
    // Queued before the recorder stops (queueing never waits on the reader), so that the
    // line comes before the closing lines of the recording that the stop ends.
    console_.printClosing("\n\nStopping...");
    if (ThermalLogger* logger = Log::activeLogger) logger->stop();
    platform::Clock& clock = CommandConsole::realTime();
    const auto deadline = clock.steadyNow() + kSessionWait;
    while (!finished_ && clock.steadyNow() < deadline) clock.waitUntil(done_, lock, deadline);
    if (finished_) return;  // the command ends as after a recording's end
    lock.unlock();
    endAfterStop(ctx_, console_, 0);
  }

  CommandContext& ctx_;
  CommandConsole& console_;
  std::mutex mu_;
  bool finished_ = false;  // under mu_
  std::condition_variable done_;
  platform::StopSignals stopSignals_;
  std::thread thread_;
};

}  // namespace

void Log::run(CommandContext& ctx) const {
  if (!ThermalLogger::sampleIntervalFor(rate)) throw UsageError(invalidRateMessage);

  // Blocked before the session folder is made and the old sessions are swept: a stop from
  // here on ends a session that is complete, never an empty folder.
  platform::StopSignals stopSignals;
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

    activeLogger = &logger;
    InterruptWork interrupt(ctx, console, stopSignals);
    logger.onSample = [&console](const std::string& line) { console.print(line); };
    logger.run();

    console.printClosing("\nLog saved to: " + session +
                         "\n  thermal.csv   — sensor readings + fan state\n"
                         "  processes.csv — top processes by CPU\n"
                         "  metadata.json — session info + data dictionary");
    interrupt.finish();
  });
}

}  // namespace orvane::cli
