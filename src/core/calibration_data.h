#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/json_writer.h"
#include "core/logger.h"
#include "platform/platform.h"

namespace orvane {

// The stored result of one calibration run: which fan fraction holds the machine at which
// temperature. An immutable value once built (fields are not changed after construction),
// safe to read from any thread.
struct CalibrationData {
  struct Measurement {
    float targetTemp;         // °C
    float holdingRPMPercent;  // fraction 0..1 of the maximum RPM that holds targetTemp
    std::optional<float> settleTime = std::nullopt;  // carried through the file only

    bool operator==(const Measurement&) const = default;
  };

  std::string machine;                    // "hw.model" text of the machine measured
  std::int64_t fans = 0;                  // number of fans
  std::int64_t maxRPM = 0;                // fan 0's maximum RPM as the run used it
  std::int64_t minRPM = 0;                // fan 0's minimum RPM as the run used it
  std::string calibratedAt;               // ISO 8601 UTC time stamp of the end of the run
  std::optional<std::string> mode;        // "quick", "standard", "optimized"; none if unknown
  std::vector<Measurement> measurements;  // the control curve, in stored order

  bool operator==(const CalibrationData&) const = default;

  // JSON form: keys are the field names; "mode" and "settleTime" only when present.
  JsonValue toJson() const;
  // Throws std::exception (nlohmann's or std::runtime_error) when a required key is
  // missing, has the wrong type, or an integer field holds a non-integral number.
  static CalibrationData fromJson(const nlohmann::json& json);

  // The folder of the calibration file (and of the runs' CSV logs) below the home
  // directory, and the file's name in it.
  static constexpr const char* homeRelativeDirectory = "Library/Application Support/Orvane";
  static constexpr const char* fileName = "calibration.json";

  // "Library/Application Support/Orvane/calibration.json" under the home directory that
  // `system` reports, worked out afresh on each call. Every operation below reaches it by
  // the walks of platform::HomeDirectory.
  static std::filesystem::path filePath(platform::SystemInfo& system);
  // True when any file system entry stands at filePath; false too when a folder on the
  // way cannot be reached.
  static bool exists(platform::SystemInfo& system);
  // Throws platform::NotAFolderError, naming it, when a folder on the way to the file is
  // a link or no folder and so could not be used: for refusing before a run starts. With
  // `toSave`, also when root's run could not make the folders (a missing home).
  static void checkLocation(platform::SystemInfo& system, bool toSave = false);
  // Removes whatever stands at filePath (nothing there is no failure). Throws
  // std::runtime_error naming the path and the system's reason when it cannot be removed.
  static void remove(platform::SystemInfo& system);

  // Writes the pretty, key-sorted JSON form to filePath, creating missing directories.
  // Does not validate. Throws the file system's error, or std::invalid_argument for a
  // number that is not finite. The file is replaced atomically: a failed save leaves any
  // earlier file whole.
  void save(platform::SystemInfo& system) const;

  // The saved value, unvalidated, or none (also when a folder on the way cannot be
  // reached). A file that cannot be read or decoded is reported with an "ERROR" line to
  // `log` and deleted. Never fails.
  static std::optional<CalibrationData> load(platform::SystemInfo& system, QXLogger& log);

  // 0 for no or an unknown mode, 1 quick, 2 standard, 3 optimized.
  int modeRank() const;

  // The text of the first failed check, or none when the data is usable.
  std::optional<std::string> validationError() const;
  bool isValid() const { return !validationError().has_value(); }

  // The holding fraction for `temperature`, interpolated linearly between the points in
  // temperature order and held flat beyond the ends; none with fewer than two points.
  // Neither clamped nor validated.
  std::optional<float> fanPercentForTemp(float temperature) const;
};

}  // namespace orvane
