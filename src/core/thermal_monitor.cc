#include "core/thermal_monitor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/busy_processes.h"
#include "core/sensor_keys.h"
#include "core/text_format.h"

namespace orvane {
namespace {

// The safety override engages at this peak and releases below the second.
constexpr float kOverrideTemp = 95.0f;
constexpr float kOverrideReleaseTemp = 90.0f;
// A command only when the fan fraction moves by more than this.
constexpr float kChangeThreshold = 0.002f;
// Cadences in ticks: spike check and smart history sample; progress report.
constexpr std::int64_t kSampleTicks = 20;
constexpr std::int64_t kUpdateTicks = 5;

// Smart path: off, on and full temperatures, the curve scale and the boost gains.
constexpr float kSmartOffTemp = 50.0f;
constexpr float kSmartOnTemp = 53.0f;
constexpr float kSmartFullTemp = 85.0f;
constexpr float kSmartCurveScale = 0.03125f;
constexpr float kCalibratedBoostGain = 0.15f;
constexpr float kFixedBoostGain = 0.2f;
constexpr std::size_t kSmartHistory = 4;
const char* const kSmartName = "Smart";

// Spike check: thresholds (°C, strictly above) and the length of both histories.
constexpr float kInstantSpike = 5.0f;
constexpr float kSustainedSpike = 10.0f;
constexpr std::size_t kSpikeHistory = 15;

// Busiest processes: the process table's figure over 100 is the share; only shares above
// the threshold are listed, at most five.
constexpr double kShareThreshold = 0.1;
constexpr std::size_t kTopProcesses = 5;

// Fan 0's limits, or the fallback ones for a snapshot without fans. `minFraction` is none
// when neither limit reads above 0, so no speed can be worked out; with a maximum that
// does not read above 0 only the minimum speed can be commanded (fraction 1).
struct FanLimits {
  float minRPM;
  float maxRPM;
  std::optional<float> minFraction;
};

FanLimits limitsOf(const ThermalStatus& status) {
  if (status.fans.empty()) return {fallbackMinRPM, fallbackMaxRPM, fallbackMinRPM / fallbackMaxRPM};
  const float minRPM = float(status.fans[0].minRPM), maxRPM = float(status.fans[0].maxRPM);
  if (maxRPM > 0) return {minRPM, maxRPM, minRPM / maxRPM};
  if (minRPM > 0) return {minRPM, maxRPM, 1.0f};
  return {minRPM, maxRPM, std::nullopt};
}

// One ramp step from `last` toward `desired`.
float ramp(float last, float desired, float up, float down) {
  if (last < desired) return std::min(last + up, desired);
  if (last > desired) return std::max(last - down, desired);
  return last;
}

template <typename T>
void appendBounded(std::vector<T>& list, T value, std::size_t bound) {
  list.push_back(std::move(value));
  if (list.size() > bound) list.erase(list.begin());
}

}  // namespace

std::string FanCommand::text() const {
  switch (kind_) {
    case Kind::setRPM:
      return "setRPM(" + shortestText(rpm_) + ")";
    case Kind::setMax:
      return "setMax";
    case Kind::resetAuto:
      return "resetAuto";
  }
  return {};
}

ThermalMonitor::ThermalMonitor(std::shared_ptr<FanControl> fans, FanProfile profile,
                               platform::Platform& platform, QXLogger& log)
    : fanControl(std::move(fans)),
      platform_(platform),
      log_(log),
      activeProfile_(std::move(profile)),
      queue(queueLabel, *platform.clock) {
  loadCalibration("Calibration data rejected: ");
}

void ThermalMonitor::loadCalibration(const char* rejection) {
  calibration = CalibrationData::load(*platform_.system, log_);
  if (!calibration) return;
  if (auto reason = calibration->validationError()) {
    log_.error(rejection + *reason);
    calibration.reset();
  }
}

ThermalMonitor::~ThermalMonitor() {
  timer.reset();
  queue.shutdown();
}

void ThermalMonitor::start(double interval) {
  const auto period = timerInterval(interval);
  if (!period) throw std::invalid_argument("timer interval must be a positive number of seconds");
  timer.reset();
  // The queue outlives the timer and is shut down before the monitor's fields go, so the
  // handler never finds the monitor gone.
  timer = queue.startRepeating(*period, [this] { tick(); });
}

void ThermalMonitor::stop() { timer.reset(); }

void ThermalMonitor::waitForQueue() {
  queue.sync([] {});
}

void ThermalMonitor::switchProfile(FanProfile profile) {
  queue.async([this, profile = std::move(profile)] {
    activeProfile_ = profile;
    lastAppliedRPMPercent = 0;
    fansCurrentlyRunning = false;
    sustainedAboveCount = 0;
    tickCounter = 0;
    if (activeProfile_.id == "smart") {
      tempHistory.clear();
      loadCalibration("Calibration data rejected on reload: ");
    }
    state_ = MonitorState::idle();
  });
}

void ThermalMonitor::setCalibrating(bool calibrating) {
  queue.async([this, calibrating] { isCalibrating = calibrating; });
}

FanProfile ThermalMonitor::activeProfile() {
  std::optional<FanProfile> out;
  queue.sync([&] { out = activeProfile_; });
  return *out;
}

MonitorState ThermalMonitor::state() {
  MonitorState out = MonitorState::idle();
  queue.sync([&] { out = state_; });
  return out;
}

std::optional<ThermalStatus> ThermalMonitor::latestStatus() {
  std::optional<ThermalStatus> out;
  queue.sync([&] { out = latestStatus_; });
  return out;
}

void ThermalMonitor::tick() {
  if (fanWritesStopped) return;  // the stop hands back; nothing more to decide or record
  ThermalStatus status;
  try {
    status = fanControl->status();
  } catch (const std::exception&) {
    return;  // an unreadable snapshot skips the tick, cadences included
  }
  latestStatus_ = status;
  const float cpu = peakTemperature(status.temperatures, cpuKeyPrefixes);
  const float gpu = peakTemperature(status.temperatures, gpuKeyPrefixes);
  const float peak = cpu > gpu ? cpu : gpu;

  if (tickCounter % kSampleTicks == 0) monitorTick(status, peak);

  if (peak >= kOverrideTemp) {
    if (state_.kind() != MonitorState::Kind::safetyOverride) {
      if (!applyCommand(FanCommand::setMax())) return;
      state_ = MonitorState::safetyOverride();
      fansCurrentlyRunning = true;
      lastAppliedRPMPercent = 1.0f;
      recordFanEvent(
          [&] { log_.safety("Override triggered: " + format1(peak) + "°C — fans maxed"); });
    }
  } else {
    if (state_.kind() == MonitorState::Kind::safetyOverride && peak < kOverrideReleaseTemp)
      state_ = MonitorState::idle();
    sustainedAboveCount = peak >= activeProfile_.curve.startTemp ? sustainedAboveCount + 1 : 0;
    const bool carriedOut =
        activeProfile_.id == "smart" ? tickSmart(status, peak) : tickCurve(status, peak);
    if (!carriedOut) return;
  }

  if (tickCounter % kUpdateTicks == 0 && onUpdate) onUpdate(status, activeProfile_, state_);
  tickCounter += 1;
}

bool ThermalMonitor::fansOff(const std::string& line) {
  if (!applyCommand(FanCommand::resetAuto())) return false;
  fansCurrentlyRunning = false;
  lastAppliedRPMPercent = 0;
  state_ = MonitorState::idle();
  if (!line.empty()) recordFanEvent([&] { log_.fan(line); });
  return true;
}

bool ThermalMonitor::waitingForTrigger(float peak, const std::string& name) {
  const std::int64_t wait = truncateToInt(activeProfile_.curve.sustainedTriggerSec / tickInterval);
  if (fansCurrentlyRunning || sustainedAboveCount >= wait) return false;
  if (sustainedAboveCount == 1)
    log_.fan("Sustained trigger: " + format1(peak) + "°C — waiting (" +
             std::to_string(sustainedAboveCount) + "/" + std::to_string(wait) + ") [" + name + "]");
  return true;
}

bool ThermalMonitor::stepTo(float next, float minRPM, float maxRPM, const std::string& name,
                            const std::function<std::string(float rpm)>& onLine) {
  const float last = lastAppliedRPMPercent;
  if (std::fabs(next - last) > kChangeThreshold) {
    const float rpm = std::max(maxRPM * next, minRPM);
    if (!applyCommand(FanCommand::setRPM(rpm))) return false;
    if (!fansCurrentlyRunning) recordFanEvent([&] { log_.fan(onLine(rpm)); });
    lastAppliedRPMPercent = next;
    fansCurrentlyRunning = true;
  } else if (!fansCurrentlyRunning) {
    return true;
  }
  state_ = MonitorState::active(name);
  return true;
}

bool ThermalMonitor::tickCurve(const ThermalStatus& status, float peak) {
  const FanProfile::Curve& curve = activeProfile_.curve;
  const std::string& name = activeProfile_.name;
  if (curve.handsOff) return !fansCurrentlyRunning || fansOff("");
  const FanLimits limits = limitsOf(status);
  const std::optional<float> target = curve.targetPercent(peak, fansCurrentlyRunning);
  if (!target) {
    return !fansCurrentlyRunning || fansOff("Fans off: " + format1(peak) + "°C below " +
                                            truncatedText(curve.stopTemp) + "°C [" + name + "]");
  }
  if (waitingForTrigger(peak, name)) return true;
  if (!limits.minFraction) return true;  // no speed can be worked out without fan limits
  const float minFraction = *limits.minFraction;
  float t = *target <= FanProfile::minimumMarker ? minFraction : *target;
  t = std::max(t, minFraction);
  const float desired = std::min(curve.maxRPMPercent, t);
  const float last = lastAppliedRPMPercent;
  const float next = curve.instantEngage && last < desired
                         ? desired
                         : ramp(last, desired, curve.rampUpPerSec * tickInterval,
                                curve.rampDownPerSec * tickInterval);
  return stepTo(next, limits.minRPM, limits.maxRPM, name, [&](float rpm) {
    return "Fans on: " + truncatedText(rpm) + " RPM at " + format1(peak) + "°C [" + name + "]";
  });
}

float ThermalMonitor::rateOfChange() const {
  if (tempHistory.size() < 2) return 0;
  const float span = float(tempHistory.size() - 1) * float(kSampleTicks) * tickInterval;
  return (tempHistory.back() - tempHistory.front()) / span;
}

bool ThermalMonitor::tickSmart(const ThermalStatus& status, float peak) {
  const FanProfile::Curve& curve = activeProfile_.curve;
  if (tickCounter % kSampleTicks == 0) appendBounded(tempHistory, peak, kSmartHistory);
  const FanLimits limits = limitsOf(status);

  if (peak < kSmartOffTemp && fansCurrentlyRunning && rateOfChange() <= 0)
    return fansOff("Smart fans off: " + format1(peak) + "°C below " + truncatedText(kSmartOffTemp) +
                   "°C");
  if (peak < kSmartOnTemp && !fansCurrentlyRunning) return true;
  if (waitingForTrigger(peak, kSmartName)) return true;

  const float rate = rateOfChange();
  const float x = (peak - kSmartOnTemp) * kSmartCurveScale;
  std::optional<float> calibrated;
  if (calibration) calibrated = calibration->fanPercentForTemp(peak);
  float target;
  if (calibrated) {
    const float factor = x <= 0 ? 1.0f : std::min(x, 1.0f) + 1.0f;
    target = rate > 0 ? std::min(*calibrated + factor * (rate * kCalibratedBoostGain), 1.0f)
                      : *calibrated;
  } else {
    const float s = x <= 0 ? 0.0f : std::min(x, 1.0f);
    const float d = s * s * (3.0f - 2.0f * s);
    target = rate > 0 ? std::min(d + rate * kFixedBoostGain, 1.0f) : d;
  }
  if (peak > kSmartFullTemp) target = 1.0f;
  if (target <= 0) target = 0;
  if (target > 1) target = 1;
  if (!limits.minFraction) return true;  // no speed can be worked out without fan limits
  if (target > 0 && target < *limits.minFraction) target = *limits.minFraction;

  const float next = ramp(lastAppliedRPMPercent, target, curve.rampUpPerSec * tickInterval,
                          curve.rampDownPerSec * tickInterval);
  return stepTo(next, limits.minRPM, limits.maxRPM, kSmartName, [&](float rpm) {
    return "Smart fans on: " + truncatedText(rpm) + " RPM at " + format1(peak) + "°C";
  });
}

bool ThermalMonitor::applyCommand(const FanCommand& command) {
  if (!onFanCommand) return true;
  try {
    onFanCommand(command);
  } catch (const FanWritesClosed&) {
    // A stop, not a failure: it hands the fans back and has the last word about them.
    fanWritesStopped = true;
    return false;
  } catch (const std::exception& e) {
    log_.error("Fan command failed: " + command.text() + " — " + e.what());
  }
  return true;
}

void ThermalMonitor::recordFanEvent(const std::function<void()>& write) {
  if (!fanControl->writeGate()->whileOpen(write)) fanWritesStopped = true;
}

void ThermalMonitor::monitorTick(const ThermalStatus& status, float reading) {
  std::string processes = captureTopProcesses();
  appendBounded(processBuffer,
                ProcessSnapshot{isoTimestamp(platform_.clock->now()), std::move(processes)},
                kSpikeHistory);

  if (!isCalibrating && !anomalyHistory.empty()) {
    bool fired = false;
    const float last = anomalyHistory.back();
    const float change = reading - last;
    if (std::fabs(change) > kInstantSpike) {
      writeSpikeLine("Instant ", last, reading, change, "2s", status);
      fired = true;
    }
    if (anomalyHistory.size() >= kSpikeHistory) {
      const float first = anomalyHistory.front();
      const float drift = reading - first;
      if (std::fabs(drift) > kSustainedSpike) {
        writeSpikeLine("Sustained ", first, reading, drift, "30s", status);
        anomalyHistory.clear();
        fired = true;
      }
    }
    if (fired) {
      // 2 s between spike checks at the nominal tick period.
      log_.info("Pre-spike process history (last " + std::to_string(processBuffer.size() * 2) +
                "s):");
      for (const auto& entry : processBuffer)
        log_.info("  " + entry.timestamp + ": " + entry.processes);
    }
  }
  appendBounded(anomalyHistory, reading, kSpikeHistory);
}

void ThermalMonitor::writeSpikeLine(const char* opening, float earlier, float reading, float change,
                                    const char* span, const ThermalStatus& status) {
  const bool hasFan = !status.fans.empty();
  log_.info(std::string(opening) + (change > 0 ? "spike" : "drop") + ": " + format1(earlier) + "→" +
            format1(reading) + "°C (" + formatSigned1(change) + "°C in " + span +
            ") | Fan0: " + std::to_string(hasFan ? status.fans[0].actualRPM : 0) + " RPM (" +
            (hasFan ? status.fans[0].mode : std::string("?")) +
            ") | Profile: " + activeProfile_.name);
}

std::string ThermalMonitor::captureTopProcesses() {
  auto table = platform_.processes->list();
  if (!table) return "unavailable";
  const auto busy = busiestProcesses(*table, kShareThreshold, kTopProcesses);
  if (busy.empty()) return "idle";
  std::string text;
  for (const auto& process : busy) {
    if (!text.empty()) text += ", ";
    text += process.name + "(" + format1(process.cpuPct) + "%)";
  }
  return text;
}

}  // namespace orvane
