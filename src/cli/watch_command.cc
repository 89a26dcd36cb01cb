// `watch`: the thermal monitor in the foreground, with the chosen built-in profile, until
// Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) hands the fans back to the system.
#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>

#include "cli/commands.h"
#include "cli/stop_signals.h"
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
      fans.resetAuto();
      break;
  }
}

}  // namespace

void Watch::run(CommandContext& ctx) const {
  const FanProfile& chosen = builtInProfile(profile);
  if (!timerInterval(interval)) throw UsageError("Interval must be a positive number of seconds");

  // Blocked before the banner and before the monitor's worker thread starts, so no stop
  // signal ends the process behind the reset's back.
  StopSignals stopSignals;

  // One event log for the fan writes and the monitor, as FanControl would pick it.
  std::unique_ptr<QXLogger> ownLog;
  QXLogger* log = &QXLogger::forPlatform(ctx.platform, ownLog);

  auto fans = std::make_shared<FanControl>(ctx.platform, log);
  ThermalMonitor monitor(fans, chosen, ctx.platform, *log);

  ctx.out << "Orvane watch — profile: " << chosen.name << '\n'
          << "Hardware: " << fans->hardwareInfo() << '\n'
          << "Polling every " << shortestText(interval) << "s. Ctrl-C to stop.\n\n";
  ctx.out.flush();

  // Console lines come from the monitor's queue, the reset line from this thread.
  std::mutex printing;
  monitor.onFanCommand = [fans](const FanCommand& command) { apply(*fans, command); };
  const bool asJson = json;
  monitor.onUpdate = [&ctx, &printing, asJson](const ThermalStatus& status, const FanProfile&,
                                               const MonitorState& state) {
    const std::string line = asJson ? status.toJson().compact(/*sortKeys=*/true)
                                    : consoleLine(status, state, ctx.platform.clock->now());
    std::lock_guard lock(printing);
    ctx.out << line << '\n';
    ctx.out.flush();
  };

  monitor.start(interval);
  stopSignals.wait();

  {
    std::lock_guard lock(printing);
    ctx.out << "\nResetting fans to auto..." << '\n';
    ctx.out.flush();
  }
  monitor.stop();
  monitor.waitForQueue();  // no fan command of the monitor may follow the reset
  try {
    FanControl(ctx.platform, log).resetAuto();
  } catch (const std::exception&) {
    // The fans may be out of reach now; the process ends with status 0 all the same.
  }
}

}  // namespace orvane::cli
