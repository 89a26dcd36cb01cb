/*
 * Runs a repeating timer on its own queue and drives the fans from it. Each tick reads a fan
 * status snapshot and takes the higher of the CPU and GPU peaks. Every 20th tick it also runs a
 * spike check, which keeps a rolling history of busy processes. Then either the safety override
 * applies, which sets fans to max at 95 °C and lets go below 90, or the active profile's curve or
 * smart path ramps a fan fraction and issues commands through `onFanCommand`. Accessors and
 * profile changes go through the queue with `sync` or `async`. Once a `FanWritesClosed` or a
 * closed write gate sets `fanWritesStopped_`, every later tick returns at once.
 */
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
constexpr float overrideTemp = 95.0f;
// Between 90 and 95 °C an engaged override is not released.
constexpr float overrideReleaseTemp = 90.0f;
// A command only when the fan fraction moves by more than this.
constexpr float changeThreshold = 0.002f;
// Cadences in ticks: spike check and smart history sample; progress report.
constexpr std::int64_t sampleTicks = 20;
// At the nominal tick period implied below, 20 ticks make 2 s and 5 ticks make 0.5 s.
constexpr std::int64_t updateTicks = 5;

// Smart path: off, on and full temperatures, the curve scale and the boost gains.
constexpr float smartOffTemp = 50.0f;
constexpr float smartOnTemp = 53.0f;
constexpr float smartFullTemp = 85.0f;
// 1/32 maps 53..85 °C onto 0..1: (85 − 53) × 0.03125 = 1.
constexpr float smartCurveScale = 0.03125f;
constexpr float calibratedBoostGain = 0.15f;
constexpr float fixedBoostGain = 0.2f;
// Four samples taken 20 ticks apart, so the rate spans three intervals.
constexpr std::size_t smartHistory = 4;
const char* const smartName = "Smart";

// Spike check: thresholds (°C, strictly above) and the length of both histories.
constexpr float instantSpike = 5.0f;
constexpr float sustainedSpike = 10.0f;
// Fifteen spike samples 2 s apart give the "30s" sustained window.
constexpr std::size_t spikeHistory = 15;

// Busiest processes: the process table's figure over 100 is the share; only shares above
// the threshold are listed, at most five.
constexpr double shareThreshold = 0.1;
constexpr std::size_t topProcesses = 5;

// Fan 0's limits, or the fallback ones for a snapshot without fans. `minFraction` is none
// when neither limit reads above 0, so no speed can be worked out; with a maximum that
// does not read above 0 only the minimum speed can be commanded (fraction 1).
struct FanLimits {
  float minRPM;
  float maxRPM;
  std::optional<float> minFraction;
};

FanLimits limitsOf(const ThermalStatus& status) {
  // Fallback limits from the header apply when the snapshot has no fans.
  if (status.fans.empty()) return {fallbackMinRPM, fallbackMaxRPM, fallbackMinRPM / fallbackMaxRPM};
  const float minRPM = float(status.fans[0].minRPM), maxRPM = float(status.fans[0].maxRPM);
  if (maxRPM > 0) return {minRPM, maxRPM, minRPM / maxRPM};
  // With no usable maximum, fraction 1 raises every positive target to full, and `stepTo`'s
  // `max(maxRPM·next, minRPM)` then commands the minimum.
  if (minRPM > 0) return {minRPM, maxRPM, 1.0f};
  return {minRPM, maxRPM, std::nullopt};
}

// One ramp step from `last` toward `desired`.
float ramp(float last, float desired, float up, float down) {
  // Never overshoots: last 0.2, desired 0.5, up 0.05 gives 0.25; last 0.52 with desired 0.5 stops
  // at 0.5.
  if (last < desired) return std::min(last + up, desired);
  if (last > desired) return std::max(last - down, desired);
  return last;
}

template <typename T>
void appendBounded(std::vector<T>& list, T value, std::size_t bound) {
  // One push then at most one erase keeps the size at or below `bound` and drops the oldest entry.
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
  // Reached only for a kind value outside the three cases.
  return {};
}

ThermalMonitor::ThermalMonitor(std::shared_ptr<FanControl> fans, FanProfile profile,
                               platform::Platform& platform, QXLogger& log)
    : fanControl_(std::move(fans)),
      platform_(platform),
      log_(log),
      activeProfile_(std::move(profile)),
      queue_(queueLabel, *platform.clock) {
  // Calibration is loaded once at construction and reloaded only on a switch to the smart profile.
  loadCalibration("Calibration data rejected: ");
}

void ThermalMonitor::loadCalibration(const char* rejection) {
  calibration_ = CalibrationData::load(*platform_.system, log_);
  // A rejected set is logged and dropped, so the smart path falls back to its fixed curve.
  if (!calibration_) return;
  if (auto reason = calibration_->validationError()) {
    log_.error(rejection + *reason);
    calibration_.reset();
  }
}

ThermalMonitor::~ThermalMonitor() {
  // The timer goes first so no new tick is scheduled, then the queue is shut down.
  timer_.reset();
  queue_.shutdown();
}

void ThermalMonitor::start(double interval) {
  const auto period = timerInterval(interval);
  // Raises `invalid_argument` when `timerInterval` returns nothing; any running timer is replaced.
  if (!period) throw std::invalid_argument("timer interval must be a positive number of seconds");
  timer_.reset();
  // The queue outlives the timer and is shut down before the monitor's fields go, so the
  // handler never finds the monitor gone.
  timer_ = queue_.startRepeating(*period, [this] { tick(); });
}

void ThermalMonitor::stop() { timer_.reset(); }

void ThermalMonitor::waitForQueue() {
  // An empty sync returns only after all work queued earlier has run.
  queue_.sync([] {});
}

void ThermalMonitor::switchProfile(FanProfile profile) {
  queue_.async([this, profile = std::move(profile)] {
    activeProfile_ = profile;
    // The fraction and running flag are reset without issuing a fan command.
    lastAppliedRPMPercent_ = 0;
    fansCurrentlyRunning_ = false;
    sustainedAboveCount_ = 0;
    tickCounter_ = 0;
    if (activeProfile_.id == "smart") {
      tempHistory_.clear();
      loadCalibration("Calibration data rejected on reload: ");
    }
    state_ = MonitorState::idle();
  });
}

void ThermalMonitor::setCalibrating(bool calibrating) {
  queue_.async([this, calibrating] { isCalibrating_ = calibrating; });
}

FanProfile ThermalMonitor::activeProfile() {
  std::optional<FanProfile> out;
  queue_.sync([&] { out = activeProfile_; });
  return *out;
}

MonitorState ThermalMonitor::state() {
  MonitorState out = MonitorState::idle();
  queue_.sync([&] { out = state_; });
  return out;
}

std::optional<ThermalStatus> ThermalMonitor::latestStatus() {
  std::optional<ThermalStatus> out;
  queue_.sync([&] { out = latestStatus_; });
  return out;
}

void ThermalMonitor::tick() {
  if (fanWritesStopped_) return;  // the stop hands back; nothing more to decide or record
  ThermalStatus status;
  try {
    status = fanControl_->status();
  } catch (const std::exception&) {
    return;  // an unreadable snapshot skips the tick, cadences included
  }
  latestStatus_ = status;
  const float cpu = peakTemperature(status.temperatures, cpuKeyPrefixes);
  const float gpu = peakTemperature(status.temperatures, gpuKeyPrefixes);
  const float peak = cpu > gpu ? cpu : gpu;

  // The counter advances only at the end of a tick, so a tick that returns early repeats the same
  // counter value and cadences next time.
  if (tickCounter_ % sampleTicks == 0) monitorTick(status, peak);
  if (fanWritesStopped_) return;  // the spike report met the stop

  if (peak >= overrideTemp) {
    if (state_.kind() != MonitorState::Kind::safetyOverride) {
      // Entering the override sends `setMax` once; staying in it sends nothing more.
      if (!applyCommand(FanCommand::setMax())) return;
      state_ = MonitorState::safetyOverride();
      fansCurrentlyRunning_ = true;
      lastAppliedRPMPercent_ = 1.0f;
      recordFanEvent(
          [&] { log_.safety("Override triggered: " + format1(peak) + "°C — fans maxed"); });
    }
  } else {
    if (state_.kind() == MonitorState::Kind::safetyOverride && peak < overrideReleaseTemp)
      state_ = MonitorState::idle();
    // This counts consecutive ticks at or above the curve's start temperature; any lower tick
    // resets it to 0. The smart path relies on this count too.
    sustainedAboveCount_ = peak >= activeProfile_.curve.startTemp ? sustainedAboveCount_ + 1 : 0;
    const bool carriedOut =
        activeProfile_.id == "smart" ? tickSmart(status, peak) : tickCurve(status, peak);
    // False means a command met the stop, so the update and the counter advance are skipped.
    if (!carriedOut) return;
  }
  if (fanWritesStopped_) return;  // a line of this tick met the stop

  // `onUpdate` fires on counter values 0, 5, 10 and so on.
  if (tickCounter_ % updateTicks == 0 && onUpdate) onUpdate(status, activeProfile_, state_);
  tickCounter_ += 1;
}

bool ThermalMonitor::fansOff(const std::string& line) {
  if (!applyCommand(FanCommand::resetAuto())) return false;
  fansCurrentlyRunning_ = false;
  lastAppliedRPMPercent_ = 0;
  state_ = MonitorState::idle();
  // An empty line turns the fans off without a log entry.
  if (!line.empty()) recordFanEvent([&] { log_.fan(line); });
  return true;
}

bool ThermalMonitor::waitingForTrigger(float peak, const std::string& name) {
  // Ticks to wait, e.g. 3 s of trigger time at a 0.1 s tick gives 30; the waiting message is
  // logged only on the first counted tick.
  const std::int64_t wait = truncateToInt(activeProfile_.curve.sustainedTriggerSec / tickInterval_);
  if (fansCurrentlyRunning_ || sustainedAboveCount_ >= wait) return false;
  if (sustainedAboveCount_ == 1)
    recordFanEvent([&] {
      log_.fan("Sustained trigger: " + format1(peak) + "°C — waiting (" +
               std::to_string(sustainedAboveCount_) + "/" + std::to_string(wait) + ") [" + name +
               "]");
    });
  return true;
}

bool ThermalMonitor::stepTo(float next, float minRPM, float maxRPM, const std::string& name,
                            const std::function<std::string(float rpm)>& onLine) {
  const float last = lastAppliedRPMPercent_;
  // Commands only for a move above 0.002; with maxRPM 5000 that is about 10 RPM. The RPM is
  // `max(maxRPM·next, minRPM)`, e.g. 6000 × 0.25 = 1500.
  if (std::fabs(next - last) > changeThreshold) {
    const float rpm = std::max(maxRPM * next, minRPM);
    if (!applyCommand(FanCommand::setRPM(rpm))) return false;
    // The "on" line is logged only when the fans go from stopped to running, not on each ramp
    // step.
    if (!fansCurrentlyRunning_) recordFanEvent([&] { log_.fan(onLine(rpm)); });
    lastAppliedRPMPercent_ = next;
    fansCurrentlyRunning_ = true;
  } else if (!fansCurrentlyRunning_) {
    // A small move while stopped leaves the state unchanged.
    return true;
  }
  state_ = MonitorState::active(name);
  return true;
}

bool ThermalMonitor::tickCurve(const ThermalStatus& status, float peak) {
  const FanProfile::Curve& curve = activeProfile_.curve;
  const std::string& name = activeProfile_.name;
  // A hands-off curve only hands the fans back, and only if they are running.
  if (curve.handsOff) return !fansCurrentlyRunning_ || fansOff("");
  const FanLimits limits = limitsOf(status);
  const std::optional<float> target = curve.targetPercent(peak, fansCurrentlyRunning_);
  if (!target) {
    return !fansCurrentlyRunning_ || fansOff("Fans off: " + format1(peak) + "°C below " +
                                             truncatedText(curve.stopTemp) + "°C [" + name + "]");
  }
  if (waitingForTrigger(peak, name)) return true;
  if (!limits.minFraction) return true;  // no speed can be worked out without fan limits
  const float minFraction = *limits.minFraction;
  // The minimum marker means "use the minimum". The floor is applied before the cap, so a
  // `maxRPMPercent` below the minimum fraction wins.
  float t = *target <= FanProfile::minimumMarker ? minFraction : *target;
  t = std::max(t, minFraction);
  const float desired = std::min(curve.maxRPMPercent, t);
  const float last = lastAppliedRPMPercent_;
  // Instant engage jumps straight up, but any decrease still ramps.
  const float next = curve.instantEngage && last < desired
                         ? desired
                         : ramp(last, desired, curve.rampUpPerSec * tickInterval_,
                                curve.rampDownPerSec * tickInterval_);
  return stepTo(next, limits.minRPM, limits.maxRPM, name, [&](float rpm) {
    return "Fans on: " + truncatedText(rpm) + " RPM at " + format1(peak) + "°C [" + name + "]";
  });
}

float ThermalMonitor::rateOfChange() const {
  if (tempHistory_.size() < 2) return 0;
  // Degrees per second over the history: four samples 20 ticks apart at 0.1 s span 6 s, so 60→66
  // °C gives 1.0.
  const float span = float(tempHistory_.size() - 1) * float(sampleTicks) * tickInterval_;
  return (tempHistory_.back() - tempHistory_.front()) / span;
}

bool ThermalMonitor::tickSmart(const ThermalStatus& status, float peak) {
  const FanProfile::Curve& curve = activeProfile_.curve;
  // The history is sampled on the same ticks as the spike check.
  if (tickCounter_ % sampleTicks == 0) appendBounded(tempHistory_, peak, smartHistory);
  const FanLimits limits = limitsOf(status);

  // Fans go off only below 50 °C while running and not rising; from 50 to 53 °C running fans keep
  // ramping.
  if (peak < smartOffTemp && fansCurrentlyRunning_ && rateOfChange() <= 0)
    return fansOff("Smart fans off: " + format1(peak) + "°C below " + truncatedText(smartOffTemp) +
                   "°C");
  if (peak < smartOnTemp && !fansCurrentlyRunning_) return true;
  if (waitingForTrigger(peak, smartName)) return true;

  const float rate = rateOfChange();
  // Peak 69 °C gives x = (69 − 53) / 32 = 0.5.
  const float x = (peak - smartOnTemp) * smartCurveScale;
  std::optional<float> calibrated;
  if (calibration_) calibrated = calibration_->fanPercentForTemp(peak);
  float target;
  if (calibrated) {
    // The boost factor runs from 1 to 2: at x 0.5 with a rate of 1 °C/s the target rises by 1.5 ×
    // 0.15 = 0.225, capped at 1.
    const float factor = x <= 0 ? 1.0f : std::min(x, 1.0f) + 1.0f;
    target = rate > 0 ? std::min(*calibrated + factor * (rate * calibratedBoostGain), 1.0f)
                      : *calibrated;
  } else {
    const float s = x <= 0 ? 0.0f : std::min(x, 1.0f);
    // A smoothstep curve: s 0.5 gives 0.5, and s 0.25 gives 0.15625.
    const float d = s * s * (3.0f - 2.0f * s);
    target = rate > 0 ? std::min(d + rate * fixedBoostGain, 1.0f) : d;
  }
  if (peak > smartFullTemp) target = 1.0f;
  if (target <= 0) target = 0;
  if (target > 1) target = 1;
  if (!limits.minFraction) return true;  // no speed can be worked out without fan limits
  // A zero target stays zero so the ramp can come down; a positive target is raised to the minimum
  // fraction.
  if (target > 0 && target < *limits.minFraction) target = *limits.minFraction;

  const float next = ramp(lastAppliedRPMPercent_, target, curve.rampUpPerSec * tickInterval_,
                          curve.rampDownPerSec * tickInterval_);
  return stepTo(next, limits.minRPM, limits.maxRPM, smartName, [&](float rpm) {
    return "Smart fans on: " + truncatedText(rpm) + " RPM at " + format1(peak) + "°C";
  });
}

bool ThermalMonitor::applyCommand(const FanCommand& command) {
  // With no hook every command counts as carried out.
  if (!onFanCommand) return true;
  try {
    onFanCommand(command);
  } catch (const FanWritesClosed&) {
    // A stop, not a failure: it hands the fans back and has the last word about them.
    fanWritesStopped_ = true;
    return false;
  } catch (const std::exception& e) {
    // An ordinary failure is logged and still counts as carried out, unless logging finds the
    // write gate closed.
    recordFanEvent([&] { log_.error("Fan command failed: " + command.text() + " — " + e.what()); });
  }
  return !fanWritesStopped_;
}

void ThermalMonitor::recordFanEvent(const std::function<void()>& write) {
  // A closed gate skips the write and latches the stop for the rest of the monitor's life.
  if (!fanControl_->writeGate()->whileOpen(write)) fanWritesStopped_ = true;
}

void ThermalMonitor::monitorTick(const ThermalStatus& status, float reading) {
  std::string processes = captureTopProcesses();
  // A process snapshot is stored on every check, even while calibrating, so a later report has
  // history.
  appendBounded(processBuffer_,
                ProcessSnapshot{isoTimestamp(platform_.clock->now()), std::move(processes)},
                spikeHistory);

  if (!isCalibrating_ && !anomalyHistory_.empty()) {
    std::vector<std::string> report;
    const float last = anomalyHistory_.back();
    const float change = reading - last;
    // An instant spike compares with the previous check, so a change above 5 °C within one check
    // interval triggers it.
    if (std::fabs(change) > instantSpike)
      report.push_back(spikeLine("Instant ", last, reading, change, "2s", status));
    if (anomalyHistory_.size() >= spikeHistory) {
      const float first = anomalyHistory_.front();
      const float drift = reading - first;
      if (std::fabs(drift) > sustainedSpike) {
        report.push_back(spikeLine("Sustained ", first, reading, drift, "30s", status));
        // After a sustained report the history restarts, so the next one needs 15 fresh samples.
        anomalyHistory_.clear();
      }
    }
    if (!report.empty()) {
      // 2 s between spike checks at the nominal tick period.
      report.push_back("Pre-spike process history (last " +
                       std::to_string(processBuffer_.size() * 2) + "s):");
      for (const auto& entry : processBuffer_)
        report.push_back("  " + entry.timestamp + ": " + entry.processes);
      // The report tells fan 0's speed and mode, so it goes in whole while the fan writes
      // are open, or not at all.
      recordFanEvent([&] {
        for (const auto& line : report) log_.info(line);
      });
    }
  }
  // Each reading is appended after the comparisons, so it never compares with itself.
  appendBounded(anomalyHistory_, reading, spikeHistory);
}

std::string ThermalMonitor::spikeLine(const char* opening, float earlier, float reading,
                                      float change, const char* span,
                                      const ThermalStatus& status) const {
  // With no fan the line shows 0 RPM and mode "?".
  const bool hasFan = !status.fans.empty();
  return std::string(opening) + (change > 0 ? "spike" : "drop") + ": " + format1(earlier) + "→" +
         format1(reading) + "°C (" + formatSigned1(change) + "°C in " + span +
         ") | Fan0: " + std::to_string(hasFan ? status.fans[0].actualRPM : 0) + " RPM (" +
         (hasFan ? status.fans[0].mode : std::string("?")) + ") | Profile: " + activeProfile_.name;
}

std::string ThermalMonitor::captureTopProcesses() {
  auto table = platform_.processes->list();
  // "unavailable" means no table could be read; "idle" means none passed the threshold. Entries
  // read like "cc1plus(97.0%)".
  if (!table) return "unavailable";
  const auto busy = busiestProcesses(*table, shareThreshold, topProcesses);
  if (busy.empty()) return "idle";
  std::string text;
  for (const auto& process : busy) {
    if (!text.empty()) text += ", ";
    text += process.name + "(" + format1(process.cpuPct) + "%)";
  }
  return text;
}

}  // namespace orvane
