/*
 * Tests the JSON helpers. Atomic replacement leaves only the new file, and saves that fail under a
 * file-size limit leave the earlier files byte for byte. The int64 and float readers accept
 * exactly the listed inputs and throw for the rest.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/calibration_data.h"
#include "core/fan_profile.h"
#include "platform/posix/file_io.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read compares as the empty string.
std::string readFile(const fs::path& p) { return platform::readRegularFile(p).value_or(""); }

// Counting entries shows that no temporary file is left beside the target.
std::size_t entryCount(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(JsonFile, AtomicWriteReplacesTheFileWhole) {
  testing::TempDir dir;
  fs::path target = dir.path() / "data.json";
  writeFileAtomically(target, "{\"old\":true}");
  writeFileAtomically(target, "{\"new\":true}");
  EXPECT_EQ(readFile(target), "{\"new\":true}");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(JsonFile, FailedSavesKeepTheEarlierFiles) {
  testing::TempDir home;
  testing::FakeSystemInfo system;
  system.home = home.path();

  CalibrationData data{
      "Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", "quick", {{60, 0.3f}, {70, 0.5f}}};
  data.save(system);
  FanProfile profile = FanProfile::balanced();
  profile.save(system);
  const std::string calibrationBefore = readFile(CalibrationData::filePath(system));
  const fs::path profileFile = FanProfile::profilesDirectory(system) / "balanced.json";
  const std::string profileBefore = readFile(profileFile);

  CalibrationData bigger = data;
  bigger.measurements.assign(50, {75, 0.6f});
  FanProfile renamed = profile;
  renamed.name = std::string(500, 'x');
  {
    // While this 40-byte cap is in force, neither enlarged save can be written whole, so each must
    // throw filesystem_error.
    testing::FileSizeLimit limit(40);
    EXPECT_THROW(bigger.save(system), fs::filesystem_error);
    EXPECT_THROW(renamed.save(system), fs::filesystem_error);
  }
  EXPECT_EQ(readFile(CalibrationData::filePath(system)), calibrationBefore);
  EXPECT_EQ(readFile(profileFile), profileBefore);
  // One entry only: the failed save added nothing to the profiles directory.
  EXPECT_EQ(entryCount(FanProfile::profilesDirectory(system)), 1u);
  EXPECT_EQ(entryCount(CalibrationData::filePath(system).parent_path()), 2u);  // + profiles
}

TEST(JsonFile, Int64TakesOnlyIntegralNumbersThatFit) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> expected;
  };
  // Each case is parsed as the value of key "n"; a case without an expected value must throw.
  const std::vector<Case> cases = {
      {"2", 2},
      {"-3", -3},
      {"2.0", 2},
      {"7.826e3", 7826},
      {"2.5", std::nullopt},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // nlohmann parses the number, so 9223372036854775808 arrives unsigned and 1e19 arrives as a
    // float, which exercises both range checks.
    auto object = nlohmann::json::parse("{\"n\":" + c.json + "}");
    if (c.expected) {
      EXPECT_EQ(jsonInt64(object, "n"), *c.expected);
    } else {
      EXPECT_ANY_THROW(jsonInt64(object, "n"));
    }
  }
  // A missing key throws too, unlike the optional readers.
  EXPECT_ANY_THROW(jsonInt64(nlohmann::json::object(), "n"));
}

TEST(JsonFile, FloatTakesAnyNumberWithinFloatRange) {
  auto read = [](const std::string& json) {
    return jsonFloat(nlohmann::json::parse("{\"x\":" + json + "}"), "x");
  };
  EXPECT_EQ(read("0.1"), 0.1f);
  EXPECT_EQ(read("3"), 3.0f);
  // This text is just above FLT_MAX yet within half an ulp of it, so it reads as FLT_MAX; 1e39 is
  // past that margin.
  EXPECT_EQ(read("3.4028235e38"), FLT_MAX);
  EXPECT_ANY_THROW(read("1e39"));
  EXPECT_ANY_THROW(read("\"0.1\""));
  // The optional reader gives none for an absent key instead of throwing.
  EXPECT_EQ(jsonOptionalFloat(nlohmann::json::object(), "x"), std::nullopt);
}

}  // namespace
}  // namespace orvane
