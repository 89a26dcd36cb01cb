#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fan_write_gate.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/orvane_error.h"
#include "core/smc_connection.h"
#include "core/temperature_map.h"
#include "platform/platform.h"

namespace orvane {

// Fan limits assumed where a machine's own do not read above 0.
inline constexpr float fallbackMaxRPM = 7826.0f;
inline constexpr float fallbackMinRPM = 2317.0f;

// One fan's reading; unreadable speeds are 0 and an unreadable mode is "auto".
struct FanInfo {
  int index = 0;
  float actualRPM = 0;
  float targetRPM = 0;
  float minRPM = 0;
  float maxRPM = 0;
  std::string mode = "auto";
};

// One snapshot of the machine's fans and temperature sensors.
struct ThermalStatus {
  struct FanStatus {
    int index = 0;
    std::int64_t actualRPM = 0;
    std::int64_t targetRPM = 0;
    std::int64_t minRPM = 0;
    std::int64_t maxRPM = 0;
    std::string mode;
  };
  std::vector<FanStatus> fans;
  // Sensor key to degrees Celsius, rounded to one decimal; only 0 < value < 150.
  TemperatureMap temperatures;

  // The JSON form with snake-case field names ("actual_rpm"); sensor keys stay as read.
  JsonValue toJson() const;
};

// One SMC key found by enumeration.
struct DiscoveredKey {
  std::string key;
  std::uint32_t size = 0;
  std::string type = "????";
  std::vector<std::uint8_t> bytes;
};

// The mode text of a fan's mode byte: "auto", "manual", "system" or "unknown(n)".
std::string fanModeText(std::uint8_t byte);

// The one gateway to the fans and the temperature sensors. Owns its SMC connection for its
// whole life. Holds no lock: one thread at a time. Its fan writes go through a gate that
// FanControls on other threads may share (see FanWriteGate).
class FanControl {
 public:
  // Opens the SMC connection (OrvaneError::smcConnectionFailed when it cannot) and probes
  // the machine's mode-key spelling and its "Ftst" unlock key. Fan writes are logged to
  // `log`. Waits of the unlock go through the platform's clock. Fan writes pass `gate`;
  // without one, a gate of its own.
  FanControl(platform::Platform& platform, EventLog log,
             std::shared_ptr<FanWriteGate> gate = nullptr);
  ~FanControl();

  // Number of fans; OrvaneError::readFailed("FNum") when it cannot be read.
  int fanCount();
  FanInfo fanInfo(int index);
  ThermalStatus status();
  std::vector<DiscoveredKey> discover(const std::optional<std::string>& prefix = std::nullopt);
  std::string hardwareInfo() const;

  // Fan writes. They need root privileges; without them they fail with OrvaneError
  // (unlockFailed or writeFailed), except resetAuto, which ignores refused writes.
  // The three speed writes block while the fans are unlocked: 0.5 s on a machine with
  // "Ftst", plus up to 10 s per fan whose mode key refuses the write. One that fails after
  // it took anything hands that back before it throws: the modes it set back to automatic,
  // "Ftst" back to 0 when no fan stays manual (OrvaneError::takenFans tells how that went).
  // Once the gate is closed, each of them fails at its next write with FanWritesClosed.

  // One fan to `rpm`, tested against that fan's own limits; unlocks it unless its mode
  // reads "manual".
  void setSpeed(int fan, float rpm);
  // Every fan to `rpm`, tested against fan 0's limits; unlocks every fan first. Stops at
  // the first refused write, leaving the fans before it set.
  void setAllFans(float rpm);
  // Every fan to its maximum (fallbackMaxRPM where it does not read above 0).
  void setMax();
  // Every fan back to the system's control. Only an unreadable fan count (and a closed
  // gate) fails: a refused write is ignored, but the reset is logged, as by every hand-back
  // below, only when every fan reads back as handed back.
  void resetAuto();

  // Every fan back to the system's control, checked: throws OrvaneError::writeFailed naming
  // the first mode key or "Ftst" that refused its write and does not read back as handed
  // back (and readFailed when the fan count cannot be read), FanWritesClosed once the gate
  // is closed. Logs the reset only when it happened.
  void handBack();

  // A stop's hand-back, the last fan write of every FanControl that shares the gate: closes
  // the gate, waiting for a write in progress, then hands every fan back as handBack does
  // (unless `onlyWhenTaken` and no take has landed since the last complete hand-back).
  // Returns whether it wrote. Throws OrvaneError when a fan may still be under manual
  // control: the fan count cannot be read, or a mode key or "Ftst" refused its write and
  // does not read back as handed back.
  bool closeAndHandBack(bool onlyWhenTaken = false);

  const std::shared_ptr<FanWriteGate>& writeGate() const { return gate_; }
  // Where the fan writes are logged; safe to copy from any thread.
  const EventLog& eventLog() const { return log_; }

  const std::string& modeKeyTemplate() const { return modeKeyTemplate_; }
  bool hasFtst() const { return hasFtst_; }

 private:
  // What one speed write has taken so far: "Ftst" written to 1, the fans whose mode it moved
  // to manual (not those already manual), whether it logged a fan as set.
  struct Take {
    bool ftst = false;
    std::vector<int> modes;
    bool logged = false;
  };
  // Runs a speed write; when it fails with OrvaneError after taking anything, hands back
  // what it took before the error goes on (see OrvaneError::afterHandBack).
  void taking(const std::function<void(Take&)>& operation);
  // Takes fans first to end-1 under manual control: "Ftst" = 1 and a pause where the
  // machine has it, then each mode key = 1, retried until a deadline.
  void unlockRange(int first, int end, Take& take);
  // The target write, and `line` in the event log once it landed.
  void writeTarget(int fan, float rpm, const std::string& line, Take& take);
  // The modes `take` moved back to automatic with their targets at 0, and "Ftst" back to 0
  // when no fan stays manual, as one hand-back through the gate: the failure text
  // (handBackFailure) when a fan may still be under manual control; `returnedAny` tells
  // whether a mode or "Ftst" went back. FanWritesClosed when a stop closed the gate.
  std::optional<std::string> giveBack(const Take& take, bool& returnedAny);
  std::optional<OrvaneError> giveBackWrites(const Take& take, bool& allAuto);
  bool modeIsManual(int fan);
  // Whether `key` reads as handed back (the byte 0).
  bool readsHandedBack(const std::string& key);
  // Writes the hand-back byte to `key`: whether the key now holds it.
  bool holdsHandBack(const std::string& key);
  // One write that takes the fans, through the gate: whether it landed, with `onLanded`
  // run inside the gate when it did; FanWritesClosed when the gate is closed.
  bool takingWrite(std::string_view key, std::span<const std::uint8_t> bytes,
                   const std::function<void()>& onLanded = nullptr);
  // Mode keys and targets to 0, then "Ftst" to 0; the mode and "Ftst" keys whose write
  // was refused.
  std::vector<std::string> handBackWrites(int count);
  // The one hand-back of every fan, inside the gate: handBackWrites over every fan, then
  // the refused keys read back; "Reset to Apple defaults" in the event log when every one
  // reads as handed back, otherwise the error (a fan may still be under manual control).
  std::optional<OrvaneError> handBackEveryFan();
  QXLogger& log() { return log_.get(); }

  platform::Platform& platform_;
  platform::Clock& clock_;
  const EventLog log_;
  std::unique_ptr<SMCConnection> smc_;
  std::shared_ptr<FanWriteGate> gate_;
  std::string modeKeyTemplate_;
  bool hasFtst_ = false;
};

// A stop's hand-back through a new FanControl of its own on `platform`, sharing `gate` (the
// others that share it may be busy on other threads): closeAndHandBack. The gate ends
// closed also when no FanControl can be made, which throws smcConnectionFailed unless
// `onlyWhenTaken` and nothing was taken. Returns whether it wrote.
bool handBackForStop(platform::Platform& platform, const EventLog& log,
                     const std::shared_ptr<FanWriteGate>& gate, bool onlyWhenTaken = false);

// What a command prints, after "Error: ", when fans it took may still be under manual
// control: the error and the way out.
std::string handBackFailure(const std::string& error);

}  // namespace orvane
