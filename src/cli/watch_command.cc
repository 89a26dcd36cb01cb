// `watch`: the thermal monitor in the foreground, with the chosen built-in profile, until
// Ctrl-C (or another stop signal, or the loss of standard output's reader) hands the fans
// back to the system.
#include <algorithm>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "cli/commands.h"
#include "cli/console_writer.h"
#include "cli/stop_path.h"
#include "core/fan_control.h"
#include "core/fan_profile.h"
#include "core/logger.h"
#include "core/sensor_keys.h"
#include "core/serial_queue.h"
#include "core/text_format.h"
#include "core/thermal_monitor.h"

namespace orvane::cli {
namespace {

const FanProfile& builtInProfile(const std::string& id) {
  const auto& profiles = FanProfile::builtIn();
  auto it = std::find_if(profiles.begin(), profiles.end(),
                         [&](const FanProfile& p) { return p.id == id; });
  if (it != profiles.end()) return *it;
  std::string ids;
  for (const auto& p : profiles) ids += (ids.empty() ? "" : ", ") + p.id;
  throw UsageError("Unknown profile '" + id + "'. Options: " + ids);
}

std::string stateLabel(const MonitorState& state) {
  switch (state.kind()) {
    case MonitorState::Kind::idle:
      return "idle";
    case MonitorState::Kind::safetyOverride:
      return "SAFETY";
    case MonitorState::Kind::active:
      return state.profileName();
  }
  return {};
}

std::string consoleLine(const ThermalStatus& status, const MonitorState& state,
                        platform::WallTime now) {
  const float cpu = peakTemperature(status.temperatures, cpuKeyPrefixes);
  const float gpu = peakTemperature(status.temperatures, gpuKeyPrefixes);
  const std::int64_t fanRPM = status.fans.empty() ? 0 : status.fans[0].actualRPM;
  return "[" + isoTimestamp(now) + "] CPU: " + format0(cpu) + "°C  GPU: " + format0(gpu) +
         "°C  Fan: " + std::to_string(fanRPM) + " RPM  [" + stateLabel(state) + "]";
}

void apply(FanControl& fans, const FanCommand& command) {
  switch (command.kind()) {
    case FanCommand::Kind::setRPM:
      fans.setAllFans(command.rpm());
      break;
    case FanCommand::Kind::setMax:
      fans.setMax();
      break;
    case FanCommand::Kind::resetAuto:
      // Checked: a fan that still reads manual fails the command, which the monitor logs
      // in place of a reset.
      fans.handBack();
      break;
  }
}

}  // namespace

void Watch::run(CommandContext& ctx) const {
  const FanProfile& chosen = builtInProfile(profile);
  if (!timerInterval(interval)) throw UsageError("Interval must be a positive number of seconds");

  // Blocked before the banner and before the monitor's worker thread starts, so no stop
  // signal ends the process behind the reset's back.
  StopPath stopPath(ctx);

  // One event log for the fan writes and the monitor.
  QXLogger& log = ctx.eventLog.get();

  // The monitor's fan writes and the stop's reset pass one gate: once the stop has begun,
  // no command of the monitor lands after the reset.
  auto gate = std::make_shared<FanWriteGate>();
  auto fans = std::make_shared<FanControl>(ctx.platform, log, gate);
  ThermalMonitor monitor(fans, chosen, ctx.platform, log);

  // Console lines come from the monitor's queue and the reset line from this thread; the
  // monitor's tick never waits on standard output.
  CommandConsole console(ctx);
  console.print("Orvane watch — profile: " + chosen.name + "\nHardware: " + fans->hardwareInfo() +
                "\nPolling every " + shortestText(interval) + "s. Ctrl-C to stop.\n");

  monitor.onFanCommand = [fans](const FanCommand& command) { apply(*fans, command); };
  const bool asJson = json;
  monitor.onUpdate = [&ctx, &console, asJson](const ThermalStatus& status, const FanProfile&,
                                              const MonitorState& state) {
    console.print(asJson ? status.toJson().compact(/*sortKeys=*/true)
                         : consoleLine(status, state, ctx.platform.clock->now()));
  };

  monitor.start(interval);
  stopPath.waitAndStop({
      .stopLoop =
          [&] {
            monitor.stop();
            console.endOrdinaryLines();
          },
      .handBack = [&] { handBackForStop(ctx.platform, log, gate); },
      .closingLines = [&](bool) { console.printClosing("\nResetting fans to auto..."); },
      // A tick in progress ends; its fan writes no longer land.
      .waitInFlight = [&] { monitor.waitForQueue(); },
      .console = &console,
  });
}

}  // namespace orvane::cli
