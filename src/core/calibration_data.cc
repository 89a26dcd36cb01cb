/*
 * Stores one calibration run's fan curve as pretty JSON under the home directory, reads it back,
 * and answers questions about the curve. toJson and fromJson convert between the struct and JSON.
 * save serialises first and then writes atomically through platform::HomeDirectory. load walks to
 * the same folder, and a file it cannot read or parse is logged and deleted. validationError and
 * fanPercentForTemp both work on a temperature-sorted copy made by byTemperature, so the stored
 * order of measurements is never changed. Every path operation works the folder out again from the
 * SystemInfo it is given, and nothing is cached between calls.
 */
#include "core/calibration_data.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json_file.h"
#include "core/text_format.h"
#include "platform/posix/home_directory.h"

namespace orvane {
namespace {

using Measurement = CalibrationData::Measurement;

// Stable, so points of equal temperature keep their stored order. Temperatures that are not
// numbers sort last, which keeps the ordering well defined for any input.
std::vector<Measurement> byTemperature(const std::vector<Measurement>& points) {
  std::vector<Measurement> sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Measurement& a, const Measurement& b) {
    // A NaN on the left is never less, and a NaN on the right is greater than any number. So all
    // NaNs compare equal to each other and sort after every number, which keeps the strict weak
    // ordering std::stable_sort requires.
    if (std::isnan(a.targetTemp)) return false;
    return std::isnan(b.targetTemp) || a.targetTemp < b.targetTemp;
  });
  return sorted;
}

JsonValue measurementJson(const Measurement& m) {
  // Each number is checked before anything is set, so a NaN or infinity throws and no partial
  // object comes back. settleTime is checked only when present and is otherwise left out of the
  // object.
  requireEncodable(m.targetTemp, "targetTemp");
  requireEncodable(m.holdingRPMPercent, "holdingRPMPercent");
  JsonValue out = JsonValue::object();
  out.set("targetTemp", m.targetTemp).set("holdingRPMPercent", m.holdingRPMPercent);
  if (m.settleTime) {
    requireEncodable(*m.settleTime, "settleTime");
    out.set("settleTime", *m.settleTime);
  }
  return out;
}

Measurement measurementFromJson(const nlohmann::json& json) {
  return {jsonFloat(json, "targetTemp"), jsonFloat(json, "holdingRPMPercent"),
          jsonOptionalFloat(json, "settleTime")};
}

// Removes the file the loader could not use; a failure to remove is of no consequence.
void discard(const platform::Folder& folder, QXLogger& log, const std::string& message) {
  log.error(message);
  folder.remove(CalibrationData::fileName);
}

std::optional<platform::Folder> reachFolder(platform::SystemInfo& system) {
  return platform::HomeDirectory(system).findFolder(CalibrationData::homeRelativeDirectory);
}

}  // namespace

JsonValue CalibrationData::toJson() const {
  JsonValue points = JsonValue::array();
  for (const auto& m : measurements) points.push(measurementJson(m));
  JsonValue out = JsonValue::object();
  out.set("machine", machine)
      .set("fans", fans)
      .set("maxRPM", maxRPM)
      .set("minRPM", minRPM)
      .set("calibratedAt", calibratedAt);
  if (mode) out.set("mode", *mode);
  out.set("measurements", std::move(points));
  return out;
}

CalibrationData CalibrationData::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::runtime_error("Expected an object for calibration data");
  // at throws when the key is missing. The measurements are decoded before the scalar fields, and
  // one failing element aborts the whole decode.
  const auto& points = json.at("measurements");
  if (!points.is_array()) throw std::runtime_error("Expected an array for \"measurements\"");
  std::vector<Measurement> decoded;
  decoded.reserve(points.size());
  for (const auto& p : points) decoded.push_back(measurementFromJson(p));
  return {jsonString(json, "machine"),
          jsonInt64(json, "fans"),
          jsonInt64(json, "maxRPM"),
          jsonInt64(json, "minRPM"),
          jsonString(json, "calibratedAt"),
          jsonOptionalString(json, "mode"),
          std::move(decoded)};
}

std::filesystem::path CalibrationData::filePath(platform::SystemInfo& system) {
  return system.homeDirectory() / homeRelativeDirectory / fileName;
}

bool CalibrationData::exists(platform::SystemInfo& system) {
  const auto folder = reachFolder(system);
  return folder && folder->exists(fileName);
}

void CalibrationData::checkLocation(platform::SystemInfo& system, bool toSave) {
  platform::HomeDirectory(system).checkFolders(homeRelativeDirectory, toSave);
}

void CalibrationData::remove(platform::SystemInfo& system) {
  std::error_code ec;
  try {
    // A filesystem_error from the folder walk or from the removal is folded into the same code, so
    // both are judged by one rule: a missing file or folder counts as already removed, and
    // anything else throws with the path.
    ec = platform::HomeDirectory(system).openFolder(homeRelativeDirectory).remove(fileName);
  } catch (const std::filesystem::filesystem_error& e) {
    ec = e.code();
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error("Couldn't remove '" + filePath(system).string() +
                             "': " + ec.message());
}

void CalibrationData::save(platform::SystemInfo& system) const {
  // Serialising first means a non-finite number throws before any folder is made or any byte is
  // written, so a failed save keeps the earlier file untouched.
  std::string bytes = toJson().pretty(/*sortKeys=*/true);
  platform::HomeDirectory(system)
      .makeFolders(homeRelativeDirectory)
      .writeAtomically(fileName, bytes);
}

std::optional<CalibrationData> CalibrationData::load(platform::SystemInfo& system, QXLogger& log) {
  const auto folder = reachFolder(system);
  // Absence is not an error: nothing is logged or deleted for a missing file or an unreachable
  // folder.
  if (!folder || !folder->exists(fileName)) return std::nullopt;
  auto bytes = folder->readFile(fileName);
  if (!bytes) {
    discard(*folder, log, "Calibration file exists but couldn't be read — deleting");
    return std::nullopt;
  }
  try {
    return fromJson(nlohmann::json::parse(*bytes));
  } catch (const std::exception&) {
    discard(*folder, log, "Calibration file is corrupted (JSON decode failed) — deleting");
    return std::nullopt;
  }
}

int CalibrationData::modeRank() const {
  if (!mode) return 0;
  // Matching is exact and case-sensitive, so "Quick" or an empty string ranks 0, like no mode.
  if (*mode == "quick") return 1;
  if (*mode == "standard") return 2;
  if (*mode == "optimized") return 3;
  return 0;
}

std::optional<std::string> CalibrationData::validationError() const {
  if (measurements.empty()) return "No measurements";
  for (const auto& m : measurements) {
    const float t = m.targetTemp;
    // A NaN fails both comparisons but is still caught by isfinite. Points are checked in stored
    // order and the first bad one is reported, its temperature before its holding fraction.
    if (t < 40 || t > 100 || !std::isfinite(t)) {
      return "Target temp " + shortestText(t) + "°C is out of range (40-100°C)";
    }
    const float h = m.holdingRPMPercent;
    if (h < 0 || h > 1) {
      return "Holding RPM " + shortestText(h) + " at " + truncatedText(t) +
             "°C is out of range (0-1)";
    }
  }
  // The monotonic check runs on a sorted copy, so a descending stored order still passes. A drop
  // of up to 0.05 is tolerated: 0.60 at 60°C then 0.55 at 65°C passes, while 0.54 falls below the
  // 0.55 floor and fails.
  auto sorted = byTemperature(measurements);
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Measurement& cooler = sorted[i - 1];
    const Measurement& warmer = sorted[i];
    const float floor = cooler.holdingRPMPercent - 0.05f;
    if (warmer.holdingRPMPercent < floor) {
      return "Fan speed decreases from " + truncatedText(cooler.targetTemp) + "°C to " +
             truncatedText(warmer.targetTemp) + "°C — data inconsistent";
    }
  }
  return std::nullopt;
}

std::optional<float> CalibrationData::fanPercentForTemp(float temperature) const {
  // A single point gives no slope to follow, so fewer than two points yields none even though
  // validationError accepts one point.
  if (measurements.size() < 2) return std::nullopt;
  auto sorted = byTemperature(measurements);
  const Measurement& first = sorted.front();
  const Measurement& last = sorted.back();
  // Ends are held flat: with (60, 0.3) and (70, 0.5), 50°C returns 0.3 and 80°C returns 0.5.
  if (temperature <= first.targetTemp) return first.holdingRPMPercent;
  if (temperature >= last.targetTemp) return last.holdingRPMPercent;
  // The first pair that brackets the temperature wins. For (60, 0.3) and (70, 0.5) at 65°C,
  // fraction is 0.5 and rise is 0.1, giving 0.4. A pair of equal temperatures is never divided by,
  // because an equal temperature matches the earlier pair or the test against the last point
  // first.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Measurement& a = sorted[i - 1];
    const Measurement& b = sorted[i];
    if (a.targetTemp <= temperature && temperature <= b.targetTemp) {
      // Product and sum in separate statements: never fused into one rounding.
      const float fraction = (temperature - a.targetTemp) / (b.targetTemp - a.targetTemp);
      const float rise = fraction * (b.holdingRPMPercent - a.holdingRPMPercent);
      return a.holdingRPMPercent + rise;
    }
  }
  // Reached when no pair brackets the temperature, for example a NaN temperature, which fails
  // every comparison above and so gets the last point's fraction.
  return last.holdingRPMPercent;
}

}  // namespace orvane
