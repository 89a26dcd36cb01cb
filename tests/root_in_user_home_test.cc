// `sudo` keeps the user's HOME: root's commands work in folders that the user controls. A
// link the user planted on the way to the tool's files never takes root's writes or
// deletions elsewhere, what root creates there is the user's, and the user's own runs
// follow the user's own links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "cli/exit_path.h"
#include "core/calibration_data.h"
#include "core/calibration_runner.h"
#include "core/fan_profile.h"
#include "core/logger.h"
#include "core/text_format.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The owner of the home: no account of this machine.
constexpr unsigned kUser = 12345;

const std::string kLinkRefusal =
    " is a symbolic link, which root does not follow in another user's home";

CalibrationData someCalibration() {
  return {"Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", "quick", {{60, 0.3f}, {85, 1.0f}}};
}

// Every entry below `dir`, links not followed, with what it is and holds.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = "file: " + fileText(entry.path());
    }
  }
  return entries;
}

// Root's in-process runs (as `sudo` runs them) in a home that belongs to someone else: to
// kUser when the test runs as root, else to us. Beside it, a folder outside the home holding
// what a followed link would meet.
struct UserHome {
  UserHome() : fake(laptop({{}, {}}, /*ftst=*/true)) {
    fs::create_directories(home);
    if (::geteuid() == 0) EXPECT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    fake.system.home = home;
    fake.system.uid = 0;
    fake.system.cpus = 1;
    fake.system.systemRoot = dir.path() / "system";
    for (const char* name : {"orvane.log", "orvane-2020-01-01.log", "calibration.json",
                             "Orvane/calibration.json", "Orvane/orvane.log"})
      writeTextFile(outside / name, "not the tool's own\n");
    const std::string profile = R"({"id":"quiet","name":"Quiet","curve":{"stopTemp":40,)"
                                R"("startTemp":50,"ceilingTemp":80,"maxRPMPercent":0.6,)"
                                R"("handsOff":false,"alwaysOn":false,"curveShape":"linear",)"
                                R"("rampUpPerSec":0.05,"rampDownPerSec":0.05,)"
                                R"("sustainedTriggerSec":0,"instantEngage":true}})";
    writeTextFile(outside / "quiet.json", profile);
    writeTextFile(outside / "profiles/quiet.json", profile);
  }

  void plantLink(const fs::path& relative) {
    fs::create_directories((home / relative).parent_path());
    fs::create_directory_symlink(outside, home / relative);
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    cli::CommandContext ctx{fake.platform, out, err};
    const int status = cli::runMain(args, {}, ctx);
    return {status, out.str(), err.str()};
  }

  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path outside = dir.path() / "outside";
  FakePlatform fake;
};

TEST(RootInUserHome, NoPlantedLinkTakesRootsWritesOrDeletionsOutsideTheHome) {
  using Outcome = UserHome::Outcome;
  auto command = [](std::vector<std::string> args) {
    return [args](UserHome& h) { return h.run(args); };
  };
  // The monitor's reads: the profiles it finds and whether a saved calibration came back.
  auto monitorReads = [](UserHome& h) {
    std::unique_ptr<QXLogger> ownLog;
    QXLogger& log = QXLogger::forPlatform(h.fake.platform, ownLog);
    const auto profiles = FanProfile::loadAll(h.fake.system);
    const auto calibration = CalibrationData::load(h.fake.system, log);
    return Outcome{int(profiles.size()), calibration ? "loaded" : "none", ""};
  };
  const std::string set = "Fan 0 \u2192 3000 RPM\n";
  const std::string support = "Library/Application Support";
  const std::string data = support + "/Orvane";
  const std::string session = data + "/logs/orvane_log_2025-01-31T12-00-00Z";
  struct Case {
    std::string link;  // below the home, to the folder outside
    std::function<Outcome(UserHome&)> operation;
    std::optional<Outcome> expected;  // in place of the home, "~"; none: any outcome
    std::string gone;                 // what the operation removed below the home
  } cases[] = {
      {"Library/Logs/Orvane", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {"Library/Logs", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {"Library", command({"set", "3000", "--fan", "0"}), Outcome{0, set, ""}},
      {data, command({"calibrate", "--mode", "quick"}),
       Outcome{1, "", "Error: ~/" + data + kLinkRefusal + "\n"}},
      {"Library", command({"calibrate", "--mode", "quick"}),
       Outcome{1, "", "Error: ~/Library" + kLinkRefusal + "\n"}},
      {support, command({"calibrate", "--reset"}),
       Outcome{1, "", "Error: ~/" + support + kLinkRefusal + "\n"}},
      {data + "/logs", command({"log", "-d", "0"}),
       Outcome{1, "", "Error: ~/" + data + "/logs" + kLinkRefusal + "\n"}},
      {"Library", command({"log", "-d", "0"}),
       Outcome{1, "", "Error: ~/Library" + kLinkRefusal + "\n"}},
      // Whether the run goes on in a folder of another name or stops, nothing reaches the
      // link's target.
      {session, command({"log", "-d", "0"}), std::nullopt},
      {support, command({"uninstall"}),
       Outcome{0,
               "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n",
               "Left ~/" + data + " in place: ~/" + support + kLinkRefusal + "\n"},
       "Library/Logs/Orvane"},
      {"Library/Logs", command({"uninstall"}),
       Outcome{0,
               "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n",
               "Left ~/Library/Logs/Orvane in place: ~/Library/Logs" + kLinkRefusal + "\n"},
       data},
      {data, monitorReads, Outcome{4, "none", ""}},
      {data + "/profiles", monitorReads, Outcome{4, "none", ""}},
  };
  for (const auto& c : cases) {
    UserHome h;
    h.plantLink(c.link);
    if (!c.gone.empty()) writeTextFile(h.home / c.gone / "orvane-2025-01-31.log", "x\n");
    const auto before = snapshot(h.outside);
    const Outcome outcome = c.operation(h);
    SCOPED_TRACE("link at ~/" + c.link + ": " + outcome.out + outcome.err);
    auto tilde = [&](std::string text) {
      for (auto at = text.find("~"); at != std::string::npos; at = text.find("~", at))
        text.replace(at, 1, h.home.string());
      return text;
    };
    if (c.expected) {
      EXPECT_EQ(outcome.status, c.expected->status);
      EXPECT_EQ(outcome.out, c.expected->out);
      EXPECT_EQ(outcome.err, tilde(c.expected->err));
    }
    EXPECT_EQ(snapshot(h.outside), before) << "nothing outside created, changed or deleted";
    EXPECT_TRUE(fs::is_symlink(h.home / c.link));
    if (!c.gone.empty()) EXPECT_FALSE(fs::exists(h.home / c.gone));
  }
}

// Every entry below `dir` whose owner or group is not the user's.
std::vector<std::string> notTheUsers(const fs::path& dir) {
  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != kUser || st.st_gid != kUser)
      wrong.push_back(entry.path().lexically_relative(dir).string());
  }
  return wrong;
}

TEST(RootInUserHome, WhatRootCreatesIsTheUsersWhoThenRecordsAndResetsAsThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files for another user";
  UserHome h;
  // Root's runs write today's event log, which the user's reset then appends to, and a
  // session of a name the user's own later one does not take.
  h.fake.clock.set(std::chrono::system_clock::now() - std::chrono::minutes(10));
  ASSERT_EQ(h.run({"set", "3000", "--fan", "0"}).status, 0);
  const auto recorded = h.run({"log", "-d", "0"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const fs::path data = h.home / "Library/Application Support/Orvane";
  const fs::path session =
      data / "logs" / ("orvane_log_" + isoTimestampForFileName(h.fake.clock.now()));
  someCalibration().save(h.fake.system);
  // A calibration run's CSV log, on a machine without a CPU sensor: a short run.
  CalibrationRunner runner(std::make_shared<FanControl>(h.fake.platform), CalibrationMode::quick,
                           CalibrationStressType::cpu, h.fake.platform);
  try {
    runner.run();
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(runner.logPath());
  for (const fs::path& made : {h.home / "Library/Logs/Orvane", data / "calibration.json",
                               *runner.logPath(), session / "metadata.json", session / ".expires"})
    EXPECT_TRUE(fs::exists(made)) << made;
  EXPECT_EQ(notTheUsers(h.home), std::vector<std::string>{});

  const auto env =
      std::map<std::string, std::string>{{"HOME", h.home.string()},
                                         {"ORVANE_SYSTEM_ROOT", (h.dir.path() / "system").string()},
                                         {"ORVANE_SMC_EMULATOR", ""}};
  const ProcessResult log = runOrvaneAs(kUser, kUser, {"log", "-d", "0"}, env);
  if (log.exitStatus == 127) GTEST_SKIP() << "another user cannot start the built executable";
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  std::size_t sessions = 0;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    EXPECT_TRUE(fs::exists(entry.path() / "metadata.json")) << entry.path();
    ++sessions;
  }
  EXPECT_EQ(sessions, 2u);

  const ProcessResult reset = runOrvaneAs(kUser, kUser, {"calibrate", "--reset"}, env);
  EXPECT_EQ(reset.exitStatus, 0) << reset.err;
  EXPECT_EQ(reset.out, "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(fs::exists(data / "calibration.json"));
  const auto lines = eventLogEntries(h.home / "Library/Logs/Orvane");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[CALIBRATION] Calibration data reset by user");
  EXPECT_EQ(notTheUsers(h.home), std::vector<std::string>{});
}

TEST(RootInUserHome, AUsersOwnLinksAreFollowedInTheirOwnRuns) {
  // The user keeps the tool's data and its log on another disk.
  TempDir dir;
  const fs::path home = dir.path() / "home", disk = dir.path() / "disk";
  fs::create_directories(home / "Library/Application Support");
  fs::create_directories(disk / "Orvane");
  fs::create_directories(disk / "Logs");
  fs::create_directory_symlink(disk / "Orvane", home / "Library/Application Support/Orvane");
  fs::create_directory_symlink(disk / "Logs", home / "Library/Logs");
  writeTextFile(disk / "Orvane/calibration.json", someCalibration().toJson().pretty(true));
  if (::geteuid() == 0) {
    for (const fs::path& p : {home, disk}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
      for (const auto& entry : fs::recursive_directory_iterator(p))
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
  }
  const auto env =
      std::map<std::string, std::string>{{"HOME", home.string()},
                                         {"ORVANE_SYSTEM_ROOT", (dir.path() / "system").string()},
                                         {"ORVANE_SMC_EMULATOR", ""}};

  const ProcessResult log = runOrvaneAs(kUser, kUser, {"log", "-d", "0"}, env);
  if (log.exitStatus == 127) GTEST_SKIP() << "another user cannot start the built executable";
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  EXPECT_NE(
      log.out.find("  Output: " + (home / "Library/Application Support/Orvane/logs").string() +
                   "/orvane_log_"),
      std::string::npos)
      << log.out;
  ASSERT_TRUE(fs::is_directory(disk / "Orvane/logs"));
  EXPECT_FALSE(fs::is_empty(disk / "Orvane/logs"));

  const ProcessResult reset = runOrvaneAs(kUser, kUser, {"calibrate", "--reset"}, env);
  EXPECT_EQ(reset.exitStatus, 0) << reset.err;
  EXPECT_EQ(reset.out, "Calibration data cleared. Smart will use the default curve.\n");
  EXPECT_FALSE(fs::exists(disk / "Orvane/calibration.json"));
  const auto lines = eventLogEntries(disk / "Logs/Orvane");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[CALIBRATION] Calibration data reset by user");
}

}  // namespace
}  // namespace orvane::testing
