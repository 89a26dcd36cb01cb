/*
 * Maps the calibration modes and stress types to their raw strings, descriptions and per-mode
 * tuning numbers. Each lookup indexes parallel arrays by the enumerator's underlying value.
 * Parsing walks the header's all-cases arrays and compares raw values. The tables must therefore
 * stay in the enums' declaration order.
 */
#include "core/calibration_mode.h"

namespace orvane {
namespace {

// Indexed by position(), so entry k belongs to the k-th enumerator: quick, standard, optimized.
constexpr std::array<std::string_view, 3> modeNames{"quick", "standard", "optimized"};
constexpr std::array<std::string_view, 3> modeDescriptions{
    "Quick (up to 17 min)", "Standard (up to 25 min)", "Optimized (up to 35 min)"};
// Seconds one sweep level may take before it times out.
constexpr std::array<std::int64_t, 3> modeMaxWaits{150, 240, 360};

constexpr std::array<std::string_view, 3> stressNames{"combined", "cpu", "gpu"};
constexpr std::array<std::string_view, 3> stressDescriptions{"CPU + GPU (recommended)", "CPU only",
                                                             "GPU only"};

// Relies on the enumerators keeping their default values 0, 1 and 2, so each one is a valid index
// into the three-entry tables.
std::size_t position(CalibrationMode mode) { return static_cast<std::size_t>(mode); }
std::size_t position(CalibrationStressType type) { return static_cast<std::size_t>(type); }

}  // namespace

// Returns the first case whose raw value equals `raw` byte for byte. Different case, surrounding
// spaces, an empty string or a stress type's name all give nullopt.
std::optional<CalibrationMode> calibrationModeFromRaw(std::string_view raw) {
  for (auto mode : allCalibrationModes)
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

std::optional<CalibrationStressType> calibrationStressTypeFromRaw(std::string_view raw) {
  for (auto type : allCalibrationStressTypes)
    if (rawValue(type) == raw) return type;
  return std::nullopt;
}

std::string_view rawValue(CalibrationMode mode) { return modeNames[position(mode)]; }
std::string_view rawValue(CalibrationStressType type) { return stressNames[position(type)]; }
std::string_view description(CalibrationMode mode) { return modeDescriptions[position(mode)]; }
std::string_view description(CalibrationStressType type) {
  return stressDescriptions[position(type)];
}

// Zero-based position plus one, so quick ranks 1 and optimized ranks 3.
std::int64_t rank(CalibrationMode mode) { return std::int64_t(position(mode)) + 1; }
std::int64_t stabilizationWindowSize(CalibrationMode mode) {
  // Fifteen more samples per step up from quick's 30; standard gives 1 * 15 + 30 = 45.
  return std::int64_t(position(mode)) * 15 + 30;
}
std::int64_t maxWaitPerLevel(CalibrationMode mode) { return modeMaxWaits[position(mode)]; }

}  // namespace orvane
