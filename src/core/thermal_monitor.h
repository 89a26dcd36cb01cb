#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/calibration_data.h"
#include "core/fan_control.h"
#include "core/fan_profile.h"
#include "core/logger.h"
#include "core/serial_queue.h"
#include "platform/platform.h"

namespace orvane {

// A decision of the monitor about the fans; the monitor never writes to them itself.
class FanCommand {
 public:
  enum class Kind { setRPM, setMax, resetAuto };

  // One target speed for every fan.
  static FanCommand setRPM(float rpm) { return FanCommand(Kind::setRPM, rpm); }
  // Every fan to its maximum speed.
  static FanCommand setMax() { return FanCommand(Kind::setMax, 0); }
  // Every fan back to the system's automatic control.
  static FanCommand resetAuto() { return FanCommand(Kind::resetAuto, 0); }

  Kind kind() const { return kind_; }
  float rpm() const { return rpm_; }  // setRPM only

  // Same case and, for setRPM, RPM values that compare equal.
  bool operator==(const FanCommand& other) const {
    return kind_ == other.kind_ && (kind_ != Kind::setRPM || rpm_ == other.rpm_);
  }

  // "setRPM(2500.0)", "setMax", "resetAuto".
  std::string text() const;

 private:
  FanCommand(Kind kind, float rpm) : kind_(kind), rpm_(rpm) {}
  Kind kind_;
  float rpm_;
};

// What the monitor is doing with the fans.
class MonitorState {
 public:
  enum class Kind { active, idle, safetyOverride };

  // The fans are under the monitor's control, by the named profile.
  static MonitorState active(std::string profileName) {
    return MonitorState(Kind::active, std::move(profileName));
  }
  // The fans are left to the system.
  static MonitorState idle() { return MonitorState(Kind::idle, {}); }
  // The safety override has every fan at maximum.
  static MonitorState safetyOverride() { return MonitorState(Kind::safetyOverride, {}); }

  Kind kind() const { return kind_; }
  const std::string& profileName() const { return profileName_; }  // active only

  bool operator==(const MonitorState& other) const {
    return kind_ == other.kind_ && (kind_ != Kind::active || profileName_ == other.profileName_);
  }

 private:
  MonitorState(Kind kind, std::string name) : kind_(kind), profileName_(std::move(name)) {}
  Kind kind_;
  std::string profileName_;
};

// The automatic fan controller. A repeating timer on the monitor's own serial queue runs
// one tick at a time: a status snapshot, the peak CPU/GPU temperature, the safety override
// at 95 °C, and one control step (the profile's curve, or the smart path for the profile
// "smart"); every 20 ticks a spike check with a snapshot of the busiest processes. Every
// decision leaves as a FanCommand through `onFanCommand`; every fifth tick reports through
// `onUpdate`.
//
// Time inside the monitor is counted in ticks of 0.1 s whatever the timer's period.
// Ticks, both callbacks and the queued changes run on the queue; the monitor's state is
// confined there, and the readers below hop onto the queue to read it.
class ThermalMonitor {
 public:
  using UpdateCallback =
      std::function<void(const ThermalStatus&, const FanProfile&, const MonitorState&)>;
  // Applies a command; a failure is thrown and ends up in the event log.
  using FanCommandCallback = std::function<void(const FanCommand&)>;

  // Loads the calibration once (a calibration that fails validation is logged and
  // dropped). `platform` provides the clock, the process table and the home directory.
  ThermalMonitor(std::shared_ptr<FanControl> fanControl, FanProfile profile,
                 platform::Platform& platform, QXLogger& log);
  // Cancels the timer and waits for the queue's work to end.
  ~ThermalMonitor();
  ThermalMonitor(const ThermalMonitor&) = delete;
  ThermalMonitor& operator=(const ThermalMonitor&) = delete;

  // Arms the timer: the first tick at once, then every `interval` seconds. Replaces a
  // running timer. Throws std::invalid_argument for an interval that is not a positive
  // finite number. Set the callbacks before.
  void start(double interval);
  // Cancels the timer: no tick starts after it; a tick already running ends normally
  // (stop does not wait for it — `waitForQueue` does).
  void stop();
  // Returns once the work queued so far (and a tick in progress) has ended. Not from a
  // callback.
  void waitForQueue();

  // Queued changes: return at once and take effect on the queue after the work already
  // there.
  void switchProfile(FanProfile profile);
  void setCalibrating(bool calibrating);

  FanProfile activeProfile();
  MonitorState state();
  std::optional<ThermalStatus> latestStatus();

  UpdateCallback onUpdate;
  FanCommandCallback onFanCommand;

  // One tick on the calling thread. The timer runs it on the queue; tests call it
  // directly while no timer runs.
  void tick();

  static constexpr const char* queueLabel = "com.orvane.monitor";

 private:
  struct ProcessSnapshot {
    std::string timestamp;
    std::string processes;
  };

  // Loads the calibration file; one that fails validation is logged after `rejection`
  // and dropped.
  void loadCalibration(const char* rejection);
  // The control steps: false when a fan command met the stop, which ends the tick.
  bool tickCurve(const ThermalStatus& status, float peakTemp);
  bool tickSmart(const ThermalStatus& status, float peakTemp);
  // Fans back to the system, and `line` (unless empty) in the event log.
  bool fansOff(const std::string& line);
  // Whether the fans wait for the sustained trigger; its first tick logs the wait.
  bool waitingForTrigger(float peakTemp, const std::string& name);
  // Moves the fans to fraction `next` of the maximum when it differs enough from the last;
  // the first move after the fans were off logs `onLine(rpm)`.
  bool stepTo(float next, float minRPM, float maxRPM, const std::string& name,
              const std::function<std::string(float rpm)>& onLine);
  float rateOfChange() const;
  // Hands `command` to onFanCommand. A failure is logged and the tick carries on as though
  // it took effect; false only when the fan writes have stopped (the command's stop).
  bool applyCommand(const FanCommand& command);
  // Writes event-log lines about the fans while their writes have not stopped, so that no
  // line about them comes after the stop's hand-back: every line of the monitor but the
  // calibration's goes in through here. Once they have stopped, writes nothing and the
  // ticks do nothing more.
  void recordFanEvent(const std::function<void()>& write);
  void monitorTick(const ThermalStatus& status, float maxTemp);
  std::string captureTopProcesses();
  std::string spikeLine(const char* opening, float earlier, float reading, float change,
                        const char* span, const ThermalStatus& status) const;

  const std::shared_ptr<FanControl> fanControl_;
  platform::Platform& platform_;
  QXLogger& log_;
  std::unique_ptr<SerialQueue::Timer> timer_;
  FanProfile activeProfile_;
  MonitorState state_ = MonitorState::idle();
  std::optional<ThermalStatus> latestStatus_;
  const float tickInterval_ = 0.1f;
  std::int64_t tickCounter_ = 0;
  float lastAppliedRPMPercent_ = 0;
  bool fansCurrentlyRunning_ = false;
  std::int64_t sustainedAboveCount_ = 0;
  std::vector<float> tempHistory_;
  std::vector<float> anomalyHistory_;
  bool isCalibrating_ = false;
  bool fanWritesStopped_ = false;  // a stop closed the fan writes: ticks do nothing more
  std::vector<ProcessSnapshot> processBuffer_;
  std::optional<CalibrationData> calibration_;
  // Last, so that it is destroyed first: its worker may still be running work that
  // touches the fields above.
  SerialQueue queue_;
};

}  // namespace orvane
