#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/orvane_error.h"
#include "core/smc_connection.h"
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
  std::map<std::string, float> temperatures;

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
// whole life. Holds no lock: one thread at a time.
class FanControl {
 public:
  // Opens the SMC connection (OrvaneError::smcConnectionFailed when it cannot) and probes
  // the machine's mode-key spelling and its "Ftst" unlock key.
  explicit FanControl(platform::Platform& platform = platform::defaultPlatform());

  // Number of fans; OrvaneError::readFailed("FNum") when it cannot be read.
  int fanCount();
  FanInfo fanInfo(int index);
  ThermalStatus status();
  std::vector<DiscoveredKey> discover(const std::optional<std::string>& prefix = std::nullopt);
  std::string hardwareInfo() const;

  const std::string& modeKeyTemplate() const { return modeKeyTemplate_; }
  bool hasFtst() const { return hasFtst_; }

 private:
  platform::Platform& platform_;
  std::unique_ptr<SMCConnection> smc;
  std::string modeKeyTemplate_;
  bool hasFtst_ = false;
};

}  // namespace orvane
