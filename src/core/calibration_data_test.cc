/*
 * Checks where the calibration file lives, that save and load round-trip the JSON, which edited
 * files decode and which are logged and deleted, and how unreadable entries are handled. It also
 * checks the pure queries modeRank, validationError and fanPercentForTemp. The CalibrationFile
 * fixture points a FakeSystemInfo at a temporary home and gives the logger a simulated clock, so
 * every log line has a fixed time-stamp prefix and the tests can compare the log's full text.
 * Sample data comes from sample(), varied by withPoints or by editing its JSON through fileText.
 */
#include "core/calibration_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Measurement = CalibrationData::Measurement;
using testing::FakeSystemInfo;
using testing::TempDir;

using testing::readTextFile;
using testing::writeTextFile;

// Three ascending, valid points with settleTime only on the middle one, and mode "standard". The
// key-order test needs a present settleTime, and the round-trip tests compare against this exact
// value.
CalibrationData sample() {
  return {"Mac15,9",
          2,
          7826,
          2317,
          "2025-01-31T12:00:00Z",
          "standard",
          {{60, 0.3f}, {70, 0.55f, 42.5f}, {80, 0.9f}}};
}

// Keeps every other field of the sample, so a test varies only the curve.
CalibrationData withPoints(std::vector<Measurement> points) {
  CalibrationData d = sample();
  d.measurements = std::move(points);
  return d;
}

// A calibration file's text: the sample's JSON edited by `edit`.
std::string fileText(void (*edit)(nlohmann::json&)) {
  // Parsing the sample's own output means each edit starts from exactly what save would write.
  // dump gives compact text, which load must accept as well.
  auto json = nlohmann::json::parse(sample().toJson().pretty());
  edit(json);
  return json.dump();
}

class CalibrationFile : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ and clock_ already exist when the logger is
  // given its folder and clock.
  CalibrationFile()
      : clock_(std::chrono::system_clock::from_time_t(1738324800)),  // 2025-01-31T12:00:00Z
        log_(home_.path() / "logs", clock_) {
    system_.home = home_.path();
  }
  fs::path file() { return CalibrationData::filePath(system_); }
  std::string logText() { return readTextFile(log_.path()); }

  TempDir home_;
  FakeSystemInfo system_;
  platform::SimulatedClock clock_;
  QXLogger log_;
};

// filePath is worked out on each call, so changing the fake home moves the file at once.
TEST_F(CalibrationFile, LivesUnderTheHomeDirectory) {
  EXPECT_EQ(file(), home_.path() / "Library/Application Support/Orvane/calibration.json");
  system_.home = "/elsewhere";
  EXPECT_EQ(file(), fs::path("/elsewhere/Library/Application Support/Orvane/calibration.json"));
}

// A missing file must not even create the log file.
TEST_F(CalibrationFile, NoFileLoadsNothingAndLogsNothing) {
  EXPECT_FALSE(CalibrationData::exists(system_));
  EXPECT_EQ(CalibrationData::load(system_, log_), std::nullopt);
  EXPECT_FALSE(fs::exists(log_.path()));
}

TEST_F(CalibrationFile, SaveWritesSortedPrettyJsonAndLoadReadsItBack) {
  sample().save(system_);
  ASSERT_TRUE(CalibrationData::exists(system_));
  std::string text = readTextFile(file());
  EXPECT_NE(text.find('\n'), std::string::npos);

  // Expected order after key sorting, nested measurement keys included: "measurements" sorts
  // before "minRPM", so the nested keys come between them. Each search starts where the previous
  // key was found, so any key out of order fails.
  std::vector<std::string> keys = {
      "\"calibratedAt\"",      "\"fans\"",       "\"machine\"",    "\"maxRPM\"", "\"measurements\"",
      "\"holdingRPMPercent\"", "\"settleTime\"", "\"targetTemp\"", "\"minRPM\"", "\"mode\""};
  std::size_t at = 0;
  for (const auto& key : keys) {
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in\n" << text;
    at = found;
  }
  // Equality covers settleTime too, so the optional survives the round trip.
  EXPECT_EQ(CalibrationData::load(system_, log_), sample());
  EXPECT_FALSE(fs::exists(log_.path()));
}

TEST_F(CalibrationFile, SaveLeavesOutAbsentOptionalsAndReplacesTheFile) {
  sample().save(system_);
  // The second save has no mode and no settleTime and must fully replace the first file, not merge
  // with it.
  CalibrationData plain = withPoints({{50, 0.25f}, {60, 0.5f}});
  plain.mode = std::nullopt;
  plain.save(system_);
  std::string text = readTextFile(file());
  EXPECT_EQ(text.find("\"mode\""), std::string::npos);
  EXPECT_EQ(text.find("\"settleTime\""), std::string::npos);
  auto loaded = CalibrationData::load(system_, log_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, plain);
  EXPECT_EQ(loaded->modeRank(), 0);
  // Only the file itself is left beside it: the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

// A NaN holding fraction makes serialising throw before the write, so the earlier file's text must
// be byte for byte the same.
TEST_F(CalibrationFile, SaveOfANonFiniteNumberFailsAndKeepsTheOldFile) {
  sample().save(system_);
  std::string before = readTextFile(file());
  CalibrationData bad = withPoints({{60, std::numeric_limits<float>::quiet_NaN()}});
  EXPECT_THROW(bad.save(system_), std::invalid_argument);
  EXPECT_EQ(readTextFile(file()), before);
}

// Each case edits the sample's JSON: an unknown key is ignored, a missing or null mode reads as
// none, and 3.0 is accepted as the integer 3.
TEST_F(CalibrationFile, DecodingAcceptsWhatTheFormAllows) {
  struct Case {
    std::string label;
    void (*edit)(nlohmann::json&);
    std::optional<std::string> mode;
    std::int64_t fans;
  };
  const std::vector<Case> cases = {
      {"extra key", [](nlohmann::json& j) { j["colour"] = "blue"; }, "standard", 2},
      {"no mode", [](nlohmann::json& j) { j.erase("mode"); }, std::nullopt, 2},
      {"null mode", [](nlohmann::json& j) { j["mode"] = nullptr; }, std::nullopt, 2},
      {"integral float", [](nlohmann::json& j) { j["fans"] = 3.0; }, "standard", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file before loading it.
    writeTextFile(file(), fileText(c.edit));
    auto loaded = CalibrationData::load(system_, log_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mode, c.mode);
    EXPECT_EQ(loaded->fans, c.fans);
    EXPECT_EQ(loaded->measurements, sample().measurements);
  }
  // Accepted files log nothing.
  EXPECT_FALSE(fs::exists(log_.path()));
}

// Every case reaches the decode branch: a non-integral or out-of-range integer (1e19 exceeds 64
// bits), a missing key, a wrong type, truncated text, or empty text.
TEST_F(CalibrationFile, CorruptFileIsLoggedAndDeleted) {
  struct Case {
    std::string label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fans 2.5", fileText([](nlohmann::json& j) { j["fans"] = 2.5; })},
      {"no minRPM", fileText([](nlohmann::json& j) { j.erase("minRPM"); })},
      {"mode a number", fileText([](nlohmann::json& j) { j["mode"] = 3; })},
      {"temperature as text",
       fileText([](nlohmann::json& j) { j["measurements"][0]["targetTemp"] = "60"; })},
      {"no holding value",
       fileText([](nlohmann::json& j) { j["measurements"][1].erase("holdingRPMPercent"); })},
      {"fans beyond 64 bits", fileText([](nlohmann::json& j) { j["fans"] = 1e19; })},
      {"truncated", sample().toJson().pretty().substr(0, 40)},
      {"empty", ""},
  };
  const std::string line =
      "[2025-01-31T12:00:00Z] [ERROR] Calibration file is corrupted (JSON decode failed) — "
      "deleting\n";
  std::string expectedLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeTextFile(file(), c.text);
    EXPECT_EQ(CalibrationData::load(system_, log_), std::nullopt);
    EXPECT_FALSE(CalibrationData::exists(system_));
    // The log is appended to, so after n cases it holds n identical lines.
    expectedLog += line;
    EXPECT_EQ(logText(), expectedLog);
  }
}

// Each planted entry is something readFile refuses, so the read branch logs a different message
// from the decode branch.
TEST_F(CalibrationFile, UnreadableFileIsLoggedAndDeleted) {
  // Valid data, padded past the 1 MiB that a calibration file may hold.
  const std::string oversized = sample().toJson().pretty() + std::string(1 << 20, ' ');
  const fs::path big = home_.path() / "big.json";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      // Opening a FIFO without a writer would wait for ever.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      // Reading /dev/zero would never end.
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to an oversized file",
       [&](const fs::path& p) {
         writeTextFile(big, oversized);
         fs::create_symlink(big, p);
       }},
      {"an oversized file", [&](const fs::path& p) { writeTextFile(p, oversized); }},
  };
  std::string expectedLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    c.plant(file());
    // exists is true for any entry at the path, even one that is not a regular file.
    ASSERT_TRUE(CalibrationData::exists(system_));
    EXPECT_EQ(CalibrationData::load(system_, log_), std::nullopt);
    EXPECT_FALSE(CalibrationData::exists(system_));
    expectedLog +=
        "[2025-01-31T12:00:00Z] [ERROR] Calibration file exists but couldn't be read — "
        "deleting\n";
    EXPECT_EQ(logText(), expectedLog);
  }
  // The link went, never what it pointed to.
  EXPECT_EQ(readTextFile(big), oversized);
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
  // Just within the limit still loads.
  writeTextFile(file(), sample().toJson().pretty() +
                            std::string((1 << 20) - sample().toJson().pretty().size(), ' '));
  EXPECT_EQ(CalibrationData::load(system_, log_), sample());
}

// Ranks match exactly and case-sensitively: "Quick" and "" rank 0 like no mode.
TEST(CalibrationData, ModeRank) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0}, {"quick", 1}, {"standard", 2}, {"optimized", 3}, {"Quick", 0}, {"", 0}};
  for (const auto& [mode, rank] : cases) {
    CalibrationData d = sample();
    d.mode = mode;
    EXPECT_EQ(d.modeRank(), rank) << mode.value_or("(none)");
  }
}

// The first case shows that a bad temperature is reported before a later bad holding value. The
// holding message truncates the temperature, 45.9 to 45, while the temperature message prints it
// in full. The last case sorts the points, finds 0.6 then 0.4, and prints 70.7 as 70.
TEST(CalibrationData, ValidationError) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<Measurement> points;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, "No measurements"},
      {{{30, 0.5f}, {50, 2.0f}}, "Target temp 30.0°C is out of range (40-100°C)"},
      {{{39.5f, 0.5f}}, "Target temp 39.5°C is out of range (40-100°C)"},
      {{{100.5f, 0.5f}}, "Target temp 100.5°C is out of range (40-100°C)"},
      {{{nan, 0.5f}}, "Target temp nan°C is out of range (40-100°C)"},
      {{{45.9f, 1.2f}}, "Holding RPM 1.2 at 45°C is out of range (0-1)"},
      {{{50, -0.1f}}, "Holding RPM -0.1 at 50°C is out of range (0-1)"},
      {{{65, 0.54f}, {60, 0.60f}}, "Fan speed decreases from 60°C to 65°C — data inconsistent"},
      {{{65, 0.55f}, {60, 0.60f}}, std::nullopt},
      {{{40, 0.0f}, {100, 1.0f}}, std::nullopt},
      {{{70, 0.5f}}, std::nullopt},
      {{{50, 0.2f}, {60, 0.6f}, {70.7f, 0.4f}},
       "Fan speed decreases from 60°C to 70°C — data inconsistent"},
  };
  for (const auto& c : cases) {
    CalibrationData d = withPoints(c.points);
    EXPECT_EQ(d.validationError(), c.expected) << c.expected.value_or("(none)");
    EXPECT_EQ(d.isValid(), !c.expected.has_value());
  }
}

// Traces with two = (60, 0.3), (70, 0.5): 65 gives 0.4. For repeated, 70 hits the last point
// (0.9), and 69 interpolates the first pair: 0.3 + 0.9 × 0.2 = 0.48. descending is sorted first,
// so 75 gives 0.7. A NaN temperature falls through to the last point, 0.5.
TEST(CalibrationData, FanPercentForTemp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<Measurement> points;
    float temp;
    std::optional<float> expected;
  };
  const std::vector<Measurement> two = {{60, 0.3f}, {70, 0.5f}};
  const std::vector<Measurement> repeated = {{60, 0.3f}, {70, 0.5f}, {70, 0.9f}};
  const std::vector<Measurement> descending = {{80, 0.9f}, {70, 0.5f}, {60, 0.3f}};
  const std::vector<Case> cases = {
      {{{70, 0.5f}}, 70, std::nullopt},
      {{}, 70, std::nullopt},
      {two, 50, 0.3f},
      {two, 60, 0.3f},
      {two, 65, 0.4f},
      {two, 80, 0.5f},
      {repeated, 70, 0.9f},
      {repeated, 69, 0.48f},
      {descending, 75, 0.7f},
      {descending, 55, 0.3f},
      {descending, 95, 0.9f},
      {two, nan, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.temp));
    auto got = withPoints(c.points).fanPercentForTemp(c.temp);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// The interpolation sorts a copy, so the stored descending order is still in place afterwards.
TEST(CalibrationData, DescendingStoredOrderIsKeptAndStillValidates) {
  CalibrationData d = withPoints({{80, 0.9f}, {70, 0.5f}, {60, 0.3f}});
  EXPECT_TRUE(d.isValid());
  d.fanPercentForTemp(65);
  EXPECT_EQ(d.measurements.front().targetTemp, 80);
  EXPECT_EQ(d.measurements.back().targetTemp, 60);
}

}  // namespace
}  // namespace orvane
