// `calibrate`: one calibration run in the foreground, saved for the smart path; `--reset`
// deletes the saved one. A stop signal during the run, or the loss of standard output's
// reader, hands the fans back and ends the process without saving.
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "core/calibration_data.h"
#include "core/calibration_mode.h"
#include "core/calibration_runner.h"
#include "core/fan_control.h"
#include "core/logger.h"
#include "core/text_format.h"
#include "platform/stop_signals.h"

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

void printBanner(CommandConsole& console, CalibrationMode mode, CalibrationStressType stress) {
  std::ostringstream banner;
  banner << "Orvane Calibration\n"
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
         << "Press Ctrl-C at any time to stop. Fans will reset to Apple defaults.\n";
  console.print(banner.str());
}

// What the stop watcher shares with the command. The watcher outlives the command (it is
// detached, blocked in its wait), so it owns this jointly. Whichever comes first decides:
// a stop while the run goes on hands the fans back and ends the process without saving; a
// run that has ended (saved, or failed) leaves a late stop nothing to do.
struct Interrupt {
  std::mutex mu;
  std::condition_variable stopped;
  enum class Phase { running, finishing, stopping, stopped } phase = Phase::running;  // under mu

  // The run has ended: true when the command goes on; false once a stop has begun, after
  // waiting until its work is done (in a real process it never is: the stop ends it).
  bool finish() {
    std::unique_lock lock(mu);
    if (phase == Phase::running) {
      phase = Phase::finishing;
      return true;
    }
    stopped.wait(lock, [&] { return phase == Phase::stopped; });
    return false;
  }
};

// The stop's work, on a thread of its own. The command's console outlives it: until the stop
// has ended the process, the command waits in `Interrupt::finish`.
void watchForStop(platform::StopSignals signals, std::shared_ptr<Interrupt> interrupt,
                  CommandContext& ctx, CommandConsole& console, QXLogger& log,
                  std::shared_ptr<FanWriteGate> gate) {
  signals.wait();
  {
    std::lock_guard lock(interrupt->mu);
    if (interrupt->phase != Interrupt::Phase::running) return;
    interrupt->phase = Interrupt::Phase::stopping;
  }
  // The fans first, through a FanControl of its own: the run goes on meanwhile, its fan
  // writes refused from here on, and its progress lines no longer printed.
  console.endOrdinaryLines();
  std::optional<std::string> failure;
  try {
    handBackForStop(ctx.platform, log, gate);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  console.printClosing("\n\nCalibration interrupted. Resetting fans to Apple defaults...");
  if (failure)
    console.printError("Error: " + handBackFailure(*failure));
  else
    console.printClosing("Fans reset. No calibration data was saved.");
  // The process ends here; the command learns of the stop only where the end is watched
  // (tests), so that its own return cannot end the process first with another status.
  endAfterStop(ctx, console, failure ? 1 : 0);
  {
    std::lock_guard lock(interrupt->mu);
    interrupt->phase = Interrupt::Phase::stopped;
  }
  interrupt->stopped.notify_all();
}

std::string resultsText(const CalibrationData& data,
                        const std::optional<std::filesystem::path>& logPath,
                        platform::SystemInfo& system) {
  std::ostringstream out;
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
  out << '\n' << "The Smart profile will now use these measurements for this machine.";
  if (logPath) out << '\n' << "The CSV log contains every sensor reading taken during calibration.";
  return out.str();
}

}  // namespace

void Calibrate::run(CommandContext& ctx) const {
  auto& system = *ctx.platform.system;
  QXLogger& log = ctx.eventLog.get();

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
  // may not use, or a home it may not make, stops the command before any load starts or any
  // fan is written.
  CalibrationData::checkLocation(system, /*toSave=*/true);

  // The run's progress lines never wait on standard output: its sampling and its 90 °C
  // check keep their pace whatever the reader does.
  CommandConsole console(ctx);
  runWithConsole(ctx, console, [&] {
    printBanner(console, *chosenMode, *chosenStress);

    // The run's fan writes and the stop's hand-back pass one gate.
    auto gate = std::make_shared<FanWriteGate>();
    auto fans = std::make_shared<FanControl>(ctx.platform, log, gate);
    CalibrationRunner runner(fans, *chosenMode, *chosenStress, ctx.platform);

    // Blocked before any load thread starts, so every thread of the run inherits the mask
    // and the watcher alone takes the signal.
    platform::StopSignals stopSignals;
    auto interrupt = std::make_shared<Interrupt>();
    std::thread(watchForStop, stopSignals, interrupt, std::ref(ctx), std::ref(console),
                std::ref(log), gate)
        .detach();

    runner.onProgress = [&console](const std::string& line) { console.print(line); };

    std::optional<CalibrationData> data;
    try {
      data = runner.run();
    } catch (...) {
      // A run cut short by the stop's closed gate is the stop's to report.
      if (!interrupt->finish()) return;
      throw;
    }
    if (!interrupt->finish()) return;
    // A result the monitor would refuse never takes the place of the saved calibration.
    if (const auto problem = data->validationError())
      throw std::runtime_error("No calibration was saved: the result failed validation (" +
                               *problem + ")");
    data->save(system);
    console.printClosing(resultsText(*data, runner.logPath(), system));
  });
}

}  // namespace orvane::cli
