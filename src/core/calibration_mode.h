#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// How much care a calibration takes at each fan level: the stabilisation window (samples,
// one every 2 s) and the time limit per level.
enum class CalibrationMode { quick, standard, optimized };

// Which load heats the machine during a calibration.
enum class CalibrationStressType { combined, cpu, gpu };

inline constexpr std::array<CalibrationMode, 3> allCalibrationModes{
    CalibrationMode::quick, CalibrationMode::standard, CalibrationMode::optimized};
inline constexpr std::array<CalibrationStressType, 3> allCalibrationStressTypes{
    CalibrationStressType::combined, CalibrationStressType::cpu, CalibrationStressType::gpu};

// The case whose raw value equals `raw` exactly (case-sensitive), or none.
std::optional<CalibrationMode> calibrationModeFromRaw(std::string_view raw);
std::optional<CalibrationStressType> calibrationStressTypeFromRaw(std::string_view raw);

std::string_view rawValue(CalibrationMode mode);
std::string_view rawValue(CalibrationStressType type);
std::string_view description(CalibrationMode mode);
std::string_view description(CalibrationStressType type);

// 1 quick, 2 standard, 3 optimized: comparable with CalibrationData::modeRank.
std::int64_t rank(CalibrationMode mode);
// 30, 45 or 60 samples.
std::int64_t stabilizationWindowSize(CalibrationMode mode);
// 150, 240 or 360 seconds.
std::int64_t maxWaitPerLevel(CalibrationMode mode);

}  // namespace orvane
