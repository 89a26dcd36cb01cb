#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "platform/platform.h"

namespace orvane {

// The shape of a response curve between its start and ceiling temperatures.
enum class CurveShape { linear, easeIn, easeOut, sCurve };

// "linear", "easeIn", "easeOut", "sCurve".
std::string_view rawValue(CurveShape shape);
// The shape whose raw value is exactly `text` (case included), or none.
std::optional<CurveShape> curveShapeFromRawValue(std::string_view text);

// How hard the fans should run at a given peak temperature. A plain value: fields are not
// changed once built (a changed profile is a new value), so profiles may be shared freely
// between threads. Identity in keyed collections is `id`.
struct FanProfile {
  // The response curve: temperature (°C) to a fan fraction 0..1 of maximum RPM, or to no
  // target, which leaves the fans to the system's automatic control. No field is
  // range-checked; `targetPercent` is defined for any values.
  struct Curve {
    float stopTemp;             // °C; at or below it: no target
    float startTemp;            // °C; where the curve begins (and the sustained trigger's bar)
    float ceilingTemp;          // °C; at or above it: maxRPMPercent
    float maxRPMPercent;        // top of the curve, a fraction 0..1
    bool handsOff;              // the profile never drives the fans
    bool alwaysOn;              // maxRPMPercent at every temperature
    CurveShape curveShape;      // shape between startTemp and ceilingTemp
    float rampUpPerSec;         // largest rise of the commanded fraction per second
    float rampDownPerSec;       // largest fall of the commanded fraction per second
    float sustainedTriggerSec;  // seconds at or above startTemp before the fans first engage
    bool instantEngage;         // maxRPMPercent from startTemp on, without up-ramp

    // The fan fraction for `temperature`, or none for "leave the fans alone". Between stop
    // and start it gives `minimumMarker` while the fans run, so running fans stay at their
    // minimum until the temperature falls to stopTemp. 32-bit arithmetic, no allocation.
    std::optional<float> targetPercent(float temperature, bool fansCurrentlyRunning) const;

    // All eleven fields equal; numbers with IEEE equality (NaN is unequal to itself).
    bool operator==(const Curve&) const = default;

    JsonValue toJson() const;
    // Throws std::exception (nlohmann's or std::runtime_error) when `json` is not a curve.
    static Curve fromJson(const nlohmann::json& json);
  };

  // Thresholds that could select a profile. Carried in JSON only.
  struct Triggers {
    std::optional<float> cpuTemp;
    std::optional<float> gpuTemp;
    std::optional<float> memPressure;

    bool operator==(const Triggers&) const = default;

    JsonValue toJson() const;  // fields that are none are left out
    static Triggers fromJson(const nlohmann::json& json);
  };

  // A fixed fan behaviour. Carried in JSON only.
  struct FanBehavior {
    // Raw values "auto" and "manual" (`auto` is a C++ keyword, hence `automatic`).
    enum class Mode { automatic, manual };

    Mode mode;
    float rpmPercent;

    bool operator==(const FanBehavior&) const = default;

    JsonValue toJson() const;
    static FanBehavior fromJson(const nlohmann::json& json);
  };

  std::string id;    // the built-in ids are lower-case words; "smart" selects the smart path
  std::string name;  // display name
  Curve curve;

  bool operator==(const FanProfile&) const = default;

  // The target that tells the monitor to hold the fans at their minimum speed.
  static constexpr float minimumMarker = 0.001f;
  static constexpr float safetyTempThreshold = 95.0f;
  static constexpr float hysteresisDegrees = 5.0f;

  static const FanProfile& silent();
  static const FanProfile& balanced();
  static const FanProfile& performance();
  static const FanProfile& max();
  // Not in `builtIn`; selected only by callers of the library.
  static const FanProfile& smart();
  // silent, balanced, performance, max; created once, safely from any thread.
  static const std::vector<FanProfile>& builtIn();

  // JSON form of a profile file: keys "id", "name", "curve", all required on reading.
  JsonValue toJson() const;
  static FanProfile fromJson(const nlohmann::json& json);

  // The profile directory, "Library/Application Support/Orvane/profiles" under the home
  // directory that `system` reports.
  static std::filesystem::path profilesDirectory(platform::SystemInfo& system);

  // Writes `<id>.json` (compact JSON) into the profile directory, creating it when needed.
  // Throws std::invalid_argument for an id that is not a plain file name, and the file
  // system's or the encoder's error otherwise. The file is replaced atomically: a failed
  // save leaves any earlier file whole.
  void save(platform::SystemInfo& system) const;

  // The built-in profiles with the profile files merged over them by id: a file whose id
  // matches replaces that profile in place, any other is appended. Files that cannot be
  // read or decoded are skipped silently. Never fails.
  static std::vector<FanProfile> loadAll(platform::SystemInfo& system);
};

// The raw values of a fan behaviour mode: "auto", "manual".
std::string_view rawValue(FanProfile::FanBehavior::Mode mode);
std::optional<FanProfile::FanBehavior::Mode> fanBehaviorModeFromRawValue(std::string_view text);

}  // namespace orvane
