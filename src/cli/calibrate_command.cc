// `calibrate`: one calibration run in the foreground, saved for the smart path; `--reset`
// deletes the saved one. A stop signal during the run, or the loss of standard output's
// reader, hands the fans back and ends the process without saving.
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "cli/stop_path.h"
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
  if (CalibrationRunner::wouldDowngrade(*chosenMode, system, log)) {
    const auto saved = CalibrationData::load(system, log);
    const std::string savedMode = saved ? saved->mode.value_or("") : std::string();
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
    // and the stop path alone takes the signal.
    StopPath stopPath(ctx);
    runner.onProgress = [&console](const std::string& line) { console.print(line); };

    // The stop hands the fans back through a FanControl of its own while the run goes on,
    // its fan writes refused from then on and its progress lines no longer printed; the
    // process ends without saving. A run that has ended leaves a late stop nothing to do.
    std::optional<CalibrationData> data;
    const bool ranToItsEnd = stopPath.run(
        {
            .stopLoop = [&] { console.endOrdinaryLines(); },
            .handBack = [&] { handBackForStop(ctx.platform, log, gate); },
            .closingLines =
                [&](bool handedBack) {
                  console.printClosing(
                      "\n\nCalibration interrupted. Resetting fans to Apple defaults...");
                  if (handedBack)
                    console.printClosing("Fans reset. No calibration data was saved.");
                },
            .console = &console,
        },
        [&] { data = runner.run(); });
    if (!ranToItsEnd) return;
    // A result the monitor would refuse never takes the place of the saved calibration.
    if (const auto problem = data->validationError())
      throw std::runtime_error("No calibration was saved: the result failed validation (" +
                               *problem + ")");
    data->save(system);
    console.printClosing(resultsText(*data, runner.logPath(), system));
  });
}

}  // namespace orvane::cli
