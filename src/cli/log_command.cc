// `log`: the data recorder in the foreground for a duration or until Ctrl-C (or SIGTERM,
// SIGHUP, SIGQUIT, or the loss of standard output's reader), which stops it so that it
// still ends its session.
#include "cli/log_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/commands.h"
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
// usual; should the recording not have ended one second later, the process ends. Later
// signals change nothing: they stay blocked.
class InterruptWork {
 public:
  InterruptWork(CommandContext& ctx, std::mutex& printing)
      : ctx_(ctx), printing_(printing), thread_([this] { watch(); }) {}
  // Ends the watch for a signal once the recording is over.
  ~InterruptWork() {
    {
      std::lock_guard lock(printing_);
      finished_ = true;
    }
    done_.notify_all();
    platform::StopSignals::release(thread_);
    thread_.join();
    Log::activeLogger = nullptr;
  }
  InterruptWork(const InterruptWork&) = delete;
  InterruptWork& operator=(const InterruptWork&) = delete;

  // Marks the recording as over; call with `printing` held.
  void finishLocked() { finished_ = true; }

 private:
  void watch() {
    stopSignals_.wait();
    std::unique_lock lock(printing_);
    if (finished_) return;
    // The recorder first: the print may fail, or wait on a reader that has stopped reading.
    if (ThermalLogger* logger = Log::activeLogger) logger->stop();
    ctx_.out << "\n\nStopping...\n";
    ctx_.out.flush();
    platform::Clock& clock = *ctx_.platform.clock;
    const auto deadline = clock.steadyNow() + std::chrono::seconds(1);
    while (!finished_ && clock.steadyNow() < deadline) clock.waitUntil(done_, lock, deadline);
    if (finished_) return;
    ctx_.out.flush();
    ctx_.err.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  CommandContext& ctx_;
  std::mutex& printing_;
  bool finished_ = false;  // under printing_
  std::condition_variable done_;
  platform::StopSignals stopSignals_;  // blocked before the watcher starts; it inherits the mask
  std::thread thread_;
};

}  // namespace

void Log::run(CommandContext& ctx) const {
  if (!ThermalLogger::sampleIntervalFor(rate)) throw UsageError(invalidRateMessage);

  auto fans = std::make_shared<FanControl>(ctx.platform);
  const std::optional<double> seconds = duration ? parseDuration(*duration) : std::nullopt;
  std::optional<std::filesystem::path> outputDir;
  if (output) {
    outputDir = output->empty() ? std::filesystem::current_path()
                                : std::filesystem::absolute(std::filesystem::path(*output));
  }
  ThermalLogger logger(fans, rate, seconds, outputDir, noExpire, ctx.platform);
  ThermalLogger::cleanExpired(ctx.platform);

  const std::string session = logger.outputPath().string();
  printOrStop(ctx.out, "Orvane Log\n  Rate: " + shortestText(rate) +
                           " Hz\n  Duration: " + durationText(seconds) + "\n  Output: " + session +
                           "\n  Auto-delete: " + (noExpire ? "off" : "after 24h") +
                           "\n\nLogging... Ctrl-C to stop.\n");

  std::mutex printing;
  activeLogger = &logger;
  InterruptWork interrupt(ctx, printing);
  logger.onSample = [&ctx, &printing](const std::string& line) {
    std::lock_guard lock(printing);
    printOrStop(ctx.out, line);
  };
  logger.run();

  std::lock_guard lock(printing);
  ctx.out << "\nLog saved to: " << session << '\n'
          << "  thermal.csv   — sensor readings + fan state\n"
          << "  processes.csv — top processes by CPU\n"
          << "  metadata.json — session info + data dictionary\n";
  ctx.out.flush();
  interrupt.finishLocked();
}

}  // namespace orvane::cli
