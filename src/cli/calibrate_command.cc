// `calibrate`: one calibration run in the foreground, saved for the smart path; `--reset`
// deletes the saved one. A stop signal during the run hands the fans back and ends the
// process without saving.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "core/calibration_data.h"
#include "core/calibration_mode.h"
#include "core/calibration_runner.h"
#include "core/fan_control.h"
#include "core/logger.h"
#include "core/text_format.h"

namespace orvane::cli {
namespace {

std::string stressedParts(CalibrationStressType type) {
  switch (type) {
    case CalibrationStressType::combined:
      return "CPU and GPU";
    case CalibrationStressType::cpu:
      return "CPU";
    case CalibrationStressType::gpu:
      return "GPU";
  }
  return {};
}

void printBanner(std::ostream& out, CalibrationMode mode, CalibrationStressType stress) {
  out << "Orvane Calibration\n"
      << "========================\n"
      << "Mode: " << description(mode) << '\n'
      << "Stress: " << description(stress) << '\n'
      << '\n'
      << "This will stress your " << stressedParts(stress)
      << " and measure thermal response at 5 fan speed levels.\n"
      << "Fans will be loud during the test.\n"
      << '\n'
      << "DISCLAIMER: Calibration pushes your Mac to full load and cycles fan speeds.\n"
      << "This is within normal operating parameters but Orvane is provided\n"
      << "as-is with no warranty. Use at your own risk.\n"
      << '\n'
      << "Press Ctrl-C at any time to stop. Fans will reset to Apple defaults.\n"
      << '\n';
  out.flush();
}

// What the stop-signal watcher shares with the command. The watcher outlives the command
// (it is detached, blocked in its wait), so it owns this jointly; once the command is done
// a late signal finds `done` set and leaves the process to end on its own.
struct Interrupt {
  std::mutex printing;  // held for each output line, and by the watcher to the end
  bool done = false;
};

void watchForStop(StopSignals signals, std::shared_ptr<Interrupt> interrupt,
                  platform::Platform& platform, QXLogger& log, std::ostream& out) {
  signals.wait();
  std::lock_guard lock(interrupt->printing);
  if (interrupt->done) return;
  out << "\n\nCalibration interrupted. Resetting fans to Apple defaults..." << '\n';
  out.flush();
  try {
    FanControl(platform, &log).resetAuto();
  } catch (const std::exception&) {
    // Whatever the fans say, the process ends now.
  }
  out << "Fans reset. No calibration data was saved." << '\n';
  out.flush();
  // The run is still going on the main thread: end here, without running the exit
  // handlers beneath it.
  std::_Exit(0);
}

void printResults(std::ostream& out, const CalibrationData& data,
                  const std::optional<std::filesystem::path>& logPath,
                  platform::SystemInfo& system) {
  out << '\n'
      << "Calibration complete." << '\n'
      << '\n'
      << "Saved to:" << '\n'
      << "  " << CalibrationData::filePath(system).string() << '\n';
  if (logPath) out << "  " << logPath->string() << '\n';
  out << '\n' << "Results:" << '\n';
  for (const auto& m : data.measurements) {
    const float percent = m.holdingRPMPercent * 100.0f;
    if (!std::isfinite(m.targetTemp) || !std::isfinite(percent)) continue;
    out << "  " << truncateToInt(m.targetTemp) << "°C → " << truncateToInt(percent) << "% fan speed"
        << '\n';
  }
  out << '\n' << "The Smart profile will now use these measurements for this machine." << '\n';
  if (logPath) out << "The CSV log contains every sensor reading taken during calibration." << '\n';
  out.flush();
}

}  // namespace

void Calibrate::run(CommandContext& ctx) const {
  auto& system = *ctx.platform.system;
  std::unique_ptr<QXLogger> ownLog;
  QXLogger& log = QXLogger::forPlatform(ctx.platform, ownLog);

  if (reset) {
    CalibrationData::checkLocation(system);
    if (CalibrationData::exists(system)) {
      CalibrationData::remove(system);  // a failure ends the command: nothing was cleared
      ctx.out << "Calibration data cleared. Smart will use the default curve." << '\n';
      log.calibration("Calibration data reset by user");
    } else {
      ctx.out << "No calibration data to clear." << '\n';
    }
    return;
  }

  if (system.effectiveUid() != 0) throw UsageError("Run with sudo: sudo orvane calibrate");
  const auto chosenMode = calibrationModeFromRaw(mode);
  if (!chosenMode)
    throw UsageError("Unknown mode '" + mode + "'. Options: quick, standard, optimized");
  const auto chosenStress = calibrationStressTypeFromRaw(stress);
  if (!chosenStress)
    throw UsageError("Unknown stress type '" + stress + "'. Options: combined, cpu, gpu");
  if (const auto saved = CalibrationData::load(system, log);
      saved && saved->modeRank() > rank(*chosenMode)) {
    const std::string savedMode = saved->mode.value_or("");
    throw UsageError("Existing calibration was run at '" + savedMode + "' level. " + "Running '" +
                     mode + "' would downgrade your data. " + "Use --mode " + savedMode +
                     " or higher.");
  }
  // The run's log and its result go beside the saved file: a folder on the way that root
  // may not use stops the command before any load starts or any fan is written.
  CalibrationData::checkLocation(system);

  printBanner(ctx.out, *chosenMode, *chosenStress);

  auto fans = std::make_shared<FanControl>(ctx.platform, &log);
  CalibrationRunner runner(fans, *chosenMode, *chosenStress, ctx.platform);

  // Blocked before any load thread starts, so every thread of the run inherits the mask and
  // the watcher alone takes the signal.
  StopSignals stopSignals;
  auto interrupt = std::make_shared<Interrupt>();
  std::thread(watchForStop, stopSignals, interrupt, std::ref(ctx.platform), std::ref(log),
              std::ref(ctx.out))
      .detach();

  runner.onProgress = [&ctx, interrupt](const std::string& line) {
    std::lock_guard lock(interrupt->printing);
    ctx.out << line << '\n';
    ctx.out.flush();
  };

  const auto finish = [&interrupt] {
    std::lock_guard lock(interrupt->printing);
    interrupt->done = true;
  };
  try {
    const CalibrationData data = runner.run();
    // A result the monitor would refuse never takes the place of the saved calibration.
    if (const auto problem = data.validationError())
      throw std::runtime_error("No calibration was saved: the result failed validation (" +
                               *problem + ")");
    data.save(system);
    std::lock_guard lock(interrupt->printing);
    printResults(ctx.out, data, runner.logPath(), system);
    interrupt->done = true;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace orvane::cli
