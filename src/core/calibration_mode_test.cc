/*
 * Checks both enums against fixed tables, one row per case, in case order. Each row is checked
 * both ways: raw text to case, and case to raw value, description and tuning numbers. Near-miss
 * strings must not parse. For modes, a saved CalibrationData holding the raw string must report
 * the same rank as rank().
 */
#include "core/calibration_mode.h"

#include <gtest/gtest.h>

#include "core/calibration_data.h"

namespace orvane {
namespace {

TEST(CalibrationMode, RawValuesMatchExactlyAndGiveTheTableOfEachMode) {
  struct Row {
    CalibrationMode mode;
    const char* raw;
    const char* description;
    // Expected rank, stabilisation window in samples, and maximum wait per level in seconds.
    std::int64_t rank, window, maxWait;
  } rows[] = {
      {CalibrationMode::quick, "quick", "Quick (up to 17 min)", 1, 30, 150},
      {CalibrationMode::standard, "standard", "Standard (up to 25 min)", 2, 45, 240},
      {CalibrationMode::optimized, "optimized", "Optimized (up to 35 min)", 3, 60, 360},
  };
  std::size_t i = 0;
  for (const auto& r : rows) {
    // Also pins allCalibrationModes to the table's order, which the lookup tables rely on.
    EXPECT_EQ(allCalibrationModes[i++], r.mode);
    EXPECT_EQ(calibrationModeFromRaw(r.raw), r.mode);
    EXPECT_EQ(rawValue(r.mode), r.raw);
    EXPECT_EQ(description(r.mode), r.description);
    EXPECT_EQ(rank(r.mode), r.rank);
    EXPECT_EQ(stabilizationWindowSize(r.mode), r.window);
    EXPECT_EQ(maxWaitPerLevel(r.mode), r.maxWait);
    // A record written with this raw mode string must compare on the same scale as rank();
    // wouldDowngrade depends on that.
    CalibrationData saved;
    saved.mode = r.raw;
    EXPECT_EQ(saved.modeRank(), r.rank) << r.raw;
  }
  // Wrong case, a leading or trailing space, an unknown word, the empty string and a stress type's
  // name are all rejected.
  for (const char* wrong : {"Quick", " quick", "quick ", "fast", "", "cpu"})
    EXPECT_FALSE(calibrationModeFromRaw(wrong)) << '"' << wrong << '"';
}

// The same two-way check for stress types, without tuning numbers.
TEST(CalibrationStressType, RawValuesMatchExactlyAndGiveTheirDescriptions) {
  struct Row {
    CalibrationStressType type;
    const char* raw;
    const char* description;
  } rows[] = {
      {CalibrationStressType::combined, "combined", "CPU + GPU (recommended)"},
      {CalibrationStressType::cpu, "cpu", "CPU only"},
      {CalibrationStressType::gpu, "gpu", "GPU only"},
  };
  std::size_t i = 0;
  for (const auto& r : rows) {
    // Pins allCalibrationStressTypes to the row order.
    EXPECT_EQ(allCalibrationStressTypes[i++], r.type);
    EXPECT_EQ(calibrationStressTypeFromRaw(r.raw), r.type);
    EXPECT_EQ(rawValue(r.type), r.raw);
    EXPECT_EQ(description(r.type), r.description);
  }
  // A mode's name does not parse as a stress type.
  for (const char* wrong : {"CPU", " gpu", "gpu ", "both", "", "quick"})
    EXPECT_FALSE(calibrationStressTypeFromRaw(wrong)) << '"' << wrong << '"';
}

}  // namespace
}  // namespace orvane
