/*
 * Tests the JSON coding of profiles and their files under a temporary home directory. A
 * FakeSystemInfo points home at a TempDir, so profilesDirectory, save and loadAll all work below
 * that folder. profileText builds file contents from the performance built-in with a chosen id and
 * name, plus an optional edit to the parsed JSON. The cases cover exact float round-trips, refusal
 * of malformed objects, the ids save accepts, and how loadAll merges, orders and skips files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fan_profile.h"
#include "core/json_file.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemInfo;
using testing::TempDir;

using testing::readTextFile;
using testing::writeTextFile;

// Starts from balanced and changes its id, name and two curve values, so the profile can be told
// apart after a round trip.
FanProfile quiet() {
  FanProfile p = FanProfile::balanced();
  p.id = "quiet";
  p.name = "Quiet";
  p.curve.maxRPMPercent = 0.35f;
  p.curve.rampUpPerSec = 0.1f;  // not exact in binary: must read back as the same float
  return p;
}

// A profile file's text with `id` and `name`, its curve edited by `edit`.
std::string profileText(const std::string& id, const std::string& name,
                        void (*edit)(nlohmann::json&) = nullptr) {
  // The profile passes through parsed JSON so that edit can remove or retype keys that a
  // FanProfile itself could not hold.
  FanProfile p = FanProfile::performance();
  p.id = id;
  p.name = name;
  auto json = nlohmann::json::parse(p.toJson().compact());
  if (edit) edit(json);
  return json.dump();
}

class ProfileFiles : public ::testing::Test {
 protected:
  // Home is set before any test body runs, so every path used below resolves inside the temporary
  // folder.
  ProfileFiles() { system_.home = home_.path(); }
  fs::path dir() { return FanProfile::profilesDirectory(system_); }

  TempDir home_;
  FakeSystemInfo system_;
};

TEST_F(ProfileFiles, JsonRoundTripKeepsEveryFloat) {
  FanProfile p = quiet();
  std::string text = p.toJson().compact();
  // Compact output must contain no space and no line feed.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto json = nlohmann::json::parse(text);
  // There are three top-level keys (id, name, curve) and eleven curve keys.
  EXPECT_EQ(json.size(), 3u);
  EXPECT_EQ(json["curve"].size(), 11u);
  EXPECT_EQ(json["curve"]["curveShape"], "easeIn");
  EXPECT_EQ(FanProfile::fromJson(json), p);
}

TEST_F(ProfileFiles, DecodingRefusesIncompleteOrMistypedObjects) {
  struct Case {
    std::string label;
    void (*edit)(nlohmann::json&);
  };
  // Each edit breaks exactly one thing in an otherwise valid profile. 1e39 is beyond the largest
  // float, which is about 3.4e38.
  const std::vector<Case> cases = {
      {"no instantEngage", [](nlohmann::json& j) { j["curve"].erase("instantEngage"); }},
      {"shape with a capital", [](nlohmann::json& j) { j["curve"]["curveShape"] = "Linear"; }},
      {"no curve", [](nlohmann::json& j) { j.erase("curve"); }},
      {"curve not an object", [](nlohmann::json& j) { j["curve"] = nlohmann::json::array(); }},
      {"number as text", [](nlohmann::json& j) { j["curve"]["stopTemp"] = "50"; }},
      {"flag as number", [](nlohmann::json& j) { j["curve"]["handsOff"] = 0; }},
      {"id as number", [](nlohmann::json& j) { j["id"] = 7; }},
      {"number beyond float range", [](nlohmann::json& j) { j["curve"]["startTemp"] = 1e39; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto json = nlohmann::json::parse(profileText("x", "X", c.edit));
    EXPECT_ANY_THROW(FanProfile::fromJson(json));
  }
  // Unknown keys are ignored.
  auto extra = nlohmann::json::parse(
      profileText("x", "X", [](nlohmann::json& j) { j["curve"]["colour"] = "blue"; }));
  // The curve equals performance's because profileText starts from that built-in.
  EXPECT_EQ(FanProfile::fromJson(extra).curve, FanProfile::performance().curve);
}

TEST(ProfileRecords, TriggersWriteOnlyPresentFields) {
  FanProfile::Triggers cpuOnly{70.5f, std::nullopt, std::nullopt};
  // 70.5 is exact in binary, so the compact text can be compared literally.
  EXPECT_EQ(cpuOnly.toJson().compact(), R"({"cpuTemp":70.5})");
  EXPECT_EQ(FanProfile::Triggers::fromJson(nlohmann::json::parse(R"({"cpuTemp":70.5})")), cpuOnly);
  EXPECT_EQ(FanProfile::Triggers::fromJson(nlohmann::json::object()), FanProfile::Triggers{});
  // A null is read as absent, the same as a missing key.
  EXPECT_EQ(FanProfile::Triggers::fromJson(nlohmann::json::parse(R"({"gpuTemp":null})")),
            FanProfile::Triggers{});
  EXPECT_ANY_THROW(FanProfile::Triggers::fromJson(nlohmann::json::parse(R"({"gpuTemp":"hot"})")));
  EXPECT_ANY_THROW(FanProfile::Triggers::fromJson(nlohmann::json::array()));
}

TEST(ProfileRecords, FanBehaviorNeedsBothKeysAndAKnownMode) {
  using Behavior = FanProfile::FanBehavior;
  Behavior manual{Behavior::Mode::manual, 0.4f};
  // The expected text shows the float 0.4f written back as 0.4.
  EXPECT_EQ(manual.toJson().compact(), R"({"mode":"manual","rpmPercent":0.4})");
  EXPECT_EQ(Behavior::fromJson(nlohmann::json::parse(R"({"mode":"auto","rpmPercent":0})")),
            (Behavior{Behavior::Mode::automatic, 0.0f}));
  EXPECT_ANY_THROW(Behavior::fromJson(nlohmann::json::parse(R"({"mode":"auto"})")));
  EXPECT_ANY_THROW(
      Behavior::fromJson(nlohmann::json::parse(R"({"mode":"Manual","rpmPercent":1})")));
  // The raw value of automatic is "auto", not the enumerator's name.
  EXPECT_EQ(fanBehaviorModeFromRawValue("auto"), Behavior::Mode::automatic);
  EXPECT_EQ(rawValue(Behavior::Mode::automatic), "auto");
}

TEST_F(ProfileFiles, SaveCreatesTheDirectoryAndReplacesTheFile) {
  FanProfile p = quiet();
  p.save(system_);
  // The file is named after the id with ".json" added, in the folder below home.
  fs::path file = home_.path() / "Library/Application Support/Orvane/profiles/quiet.json";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(FanProfile::fromJson(nlohmann::json::parse(readTextFile(file))), p);

  // Saving the same id again must replace the file rather than add a second one.
  p.name = "Quieter";
  p.save(system_);
  EXPECT_EQ(FanProfile::fromJson(nlohmann::json::parse(readTextFile(file))).name, "Quieter");
  // Nothing but the profile file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ProfileFiles, SaveRefusesIdsThatAreNotPlainFileNames) {
  const std::vector<std::string> ids = {
      "", ".", "..", "a/b", "../escape", "/etc/x", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    FanProfile p = quiet();
    p.id = id;
    try {
      p.save(system_);
      ADD_FAILURE() << "saved";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not a plain file name"), std::string::npos);
    }
  }
  // No refused save created even the first folder of the path.
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
}

TEST_F(ProfileFiles, SaveOfANonFiniteNumberFailsAndWritesNothing) {
  FanProfile p = quiet();
  // A value that cannot be encoded must stop the save before anything is written.
  p.curve.ceilingTemp = std::numeric_limits<float>::infinity();
  EXPECT_THROW(p.save(system_), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir() / "quiet.json"));
}

TEST_F(ProfileFiles, LoadAllWithoutDirectoryGivesTheBuiltInProfiles) {
  // With no profiles folder, the built-ins come back unchanged.
  EXPECT_EQ(FanProfile::loadAll(system_), FanProfile::builtIn());
}

TEST_F(ProfileFiles, LoadAllMergesFilesByTheIdInside) {
  // File names don't decide matching. extra.json carries the id max, so it replaces the built-in
  // at index 3.
  writeTextFile(dir() / "balanced.json", profileText("balanced", "My Balanced"));
  writeTextFile(dir() / "extra.json", profileText("max", "My Max"));
  writeTextFile(dir() / "smart.json", profileText("smart", "My Smart"));
  // ".hidden.json" still ends in json, so it is loaded like the others.
  writeTextFile(dir() / ".hidden.json", profileText("hidden", "Hidden"));

  auto all = FanProfile::loadAll(system_);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], FanProfile::silent());
  EXPECT_EQ(all[1].name, "My Balanced");
  // The replacement brings its own curve, which profileText took from performance.
  EXPECT_EQ(all[1].curve, FanProfile::performance().curve);
  EXPECT_EQ(all[2], FanProfile::performance());
  EXPECT_EQ(all[3].name, "My Max");
  // New ids follow in listing order, which is not sorted.
  std::vector<std::string> added{all[4].id, all[5].id};
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"hidden", "smart"}));
}

TEST_F(ProfileFiles, LoadAllKeepsOneProfilePerNewIdTheLaterAtTheFirstPosition) {
  // The listing order is the file system's: name the files first, learn their order, then
  // fill them in that order (rewriting a file in place leaves the listing as it was).
  fs::create_directories(dir());
  // Empty files are created first only to fix their listing order. Filling them later keeps that
  // order.
  for (const char* name : {"a.json", "b.json", "c.json"}) std::ofstream(dir() / name);
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(dir())) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 3u);
  std::ofstream(listed[0]) << profileText("quiet", "First");
  std::ofstream(listed[1]) << profileText("other", "Other");
  std::ofstream(listed[2]) << profileText("quiet", "Later");

  auto all = FanProfile::loadAll(system_);
  // quiet and other are new ids, giving four built-ins plus two. The later quiet takes the first
  // quiet's slot 4, and other, read between them, stays at slot 5.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4].id, "quiet");
  EXPECT_EQ(all[4].name, "Later");
  EXPECT_EQ(all[5].id, "other");
}

TEST_F(ProfileFiles, LoadAllSkipsWhatItCannotUse) {
  writeTextFile(dir() / "good.json", profileText("good", "Good"));
  writeTextFile(dir() / "noengage.json", profileText("a", "A", [](nlohmann::json& j) {
                  j["curve"].erase("instantEngage");
                }));
  writeTextFile(dir() / "capital.json", profileText("b", "B", [](nlohmann::json& j) {
                  j["curve"]["curveShape"] = "Linear";
                }));
  writeTextFile(dir() / "nocurve.json",
                profileText("c", "C", [](nlohmann::json& j) { j.erase("curve"); }));
  writeTextFile(dir() / "broken.json", "{\"id\":");
  writeTextFile(dir() / "notes.txt", profileText("d", "D"));
  writeTextFile(dir() / "profile.JSON", profileText("e", "E"));
  writeTextFile(dir() / "json", profileText("f", "F"));
  fs::create_directories(dir() / "folder.json");
  // Neither blocks nor reads without end: a FIFO with no writer, a link to /dev/zero, and
  // a valid profile padded past the 1 MiB a profile file may hold.
  ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir() / "zero.json");
  writeTextFile(dir() / "huge.json", profileText("g", "G") + std::string(1 << 20, ' '));

  auto all = FanProfile::loadAll(system_);
  // Only good.json adds a profile. Every other entry is skipped, leaving four built-ins plus one.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].id, "good");
}

TEST_F(ProfileFiles, SavedProfilesComeBackFromLoadAll) {
  FanProfile p = quiet();
  p.save(system_);
  FanProfile mine = FanProfile::silent();
  mine.name = "Silent (mine)";
  // silent's id matches a built-in, so the saved copy takes slot 0 instead of being appended.
  mine.save(system_);
  auto all = FanProfile::loadAll(system_);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], mine);
  // The new quiet id is appended after the four built-ins.
  EXPECT_EQ(all[4], p);
}

}  // namespace
}  // namespace orvane
