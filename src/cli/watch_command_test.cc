// `orvane watch`: its refusals in-process, and the built executable on the emulated
// machine stopped by Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), SIGTERM or SIGHUP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/run_main.h"
#include "core/smc_keys.h"
#include "fan_test_support.h"
#include "platform/emulator/machine_store.h"
#include "test_support.h"

extern char** environ;

namespace orvane::cli {
namespace {

TEST(WatchCommand, RefusesUnknownProfilesAndIntervalsThatAreNoPositiveNumber) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"watch", "--profile", "smart"},
       "Unknown profile 'smart'. Options: silent, balanced, performance, max"},
      {{"watch", "-p", "Balanced"},
       "Unknown profile 'Balanced'. Options: silent, balanced, performance, max"},
      {{"watch", "--interval", "0"}, "Interval must be a positive number of seconds"},
      {{"watch", "--interval", "nan"}, "Interval must be a positive number of seconds"},
      {{"watch", "--interval=-0.5"}, "Interval must be a positive number of seconds"},
      {{"watch", "--interval", "inf"}, "Interval must be a positive number of seconds"},
      {{"watch", "--interval", "-1"}, "Interval must be a positive number of seconds"},
      {{"watch", "--profile", "--json"},
       "Unknown profile '--json'. Options: silent, balanced, performance, max"},
  };
  for (const auto& c : cases) {
    testing::FakePlatform fake;
    std::ostringstream out, err;
    CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
    EXPECT_EQ(runMain(c.args, {}, ctx), 64) << c.message;
    EXPECT_EQ(err.str(), usageErrorBlock(c.message) + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(fake.smc.callCount(), 0u) << "refused before the SMC is opened";
  }
}

// The home directory and system root `root`, on the built-in machine unless `env` names
// another.
std::map<std::string, std::string> watchEnvironment(const std::filesystem::path& root,
                                                    std::map<std::string, std::string> env = {}) {
  for (auto& entry : testing::emulatedMachineEnv(root)) env.insert(entry);
  return env;
}

// The executable running `watch` with its standard output on a pipe.
struct WatchProcess : testing::RunningOrvane {
  using RunningOrvane::RunningOrvane;
};

constexpr const char* banner =
    "Orvane watch — profile: Performance\n"
    "Hardware: Ftst unlock: yes (M1-M4 path), Mode key: F%dmd (lowercase)\n"
    "Polling every 0.1s. Ctrl-C to stop.\n\n";

std::vector<std::string> fanModes(const std::map<std::string, std::string>& env) {
  auto status = testing::runOrvane({"status"}, env);
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  const auto doc = nlohmann::json::parse(status.out);
  std::vector<std::string> modes;
  for (const auto& fan : doc["fans"]) modes.push_back(fan["mode"]);
  return modes;
}

// A laptop held at 70 °C (or `peak`), above the performance profile's ceiling, so that the
// monitor takes the fans once its 4 s sustained trigger has passed; the faster clock makes
// those seconds pass in a fraction of one. The machine file is root/machine.json.
std::map<std::string, std::string> warmMachine(const std::filesystem::path& root,
                                               float peak = 70.0f) {
  platform::EmulatedMachine machine = testing::laptop({{}, {}}, /*ftst=*/true);
  machine.keys.push_back({"Tp01", "flt ", floatToSMCBytes(peak)});
  const auto machineFile = root / "machine.json";
  testing::writeTextFile(machineFile, platform::machineFileText(machine));
  return watchEnvironment(
      root, {{"ORVANE_SMC_EMULATOR", machineFile.string()}, {"ORVANE_CLOCK_SPEED", "20"}});
}

TEST(WatchCommandEndToEnd, StopSignalsHandTheTakenFansBackAndExitZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    testing::TempDir root;
    const auto env = warmMachine(root.path());
    ASSERT_EQ(fanModes(env), (std::vector<std::string>{"auto", "auto"}));

    WatchProcess watch({"watch", "--profile", "performance"}, env);
    ASSERT_TRUE(watch.readLines(4)) << watch.text;
    ASSERT_EQ(watch.text.substr(0, std::string(banner).size()), banner);
    ASSERT_TRUE(watch.readUntil("°C  Fan: 2317 RPM  [Performance]\n")) << watch.text;
    ASSERT_EQ(fanModes(env), (std::vector<std::string>{"manual", "manual"})) << "taken";

    const std::size_t taken = watch.text.size();
    EXPECT_EQ(watch.signalAndWait(sig), 0);
    // A tick already running when the signal came may still print its line after this one.
    EXPECT_NE(watch.text.find("\n\nResetting fans to auto...\n", taken - 1), std::string::npos)
        << watch.text;
    EXPECT_EQ(fanModes(env), (std::vector<std::string>{"auto", "auto"})) << "handed back";
  }
}

// The safety override takes both fans; then fan 0's mode key refuses every write and the
// peak falls to 40 °C. The monitor's hand-back leaves fan 0 manual: the event log names the
// refused key in the failed command's line, and says nowhere that the fans were reset. The
// stop's hand-back fails the same way and says so.
TEST(WatchCommandEndToEnd, AHandBackThatLeavesAFanManualIsLoggedAsAFailedCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  testing::TempDir root;
  const auto env = warmMachine(root.path(), 96.0f);
  WatchProcess watch({"watch", "--profile", "performance"}, env);
  ASSERT_TRUE(watch.readUntil("  [SAFETY]\n")) << watch.text;
  ASSERT_EQ(fanModes(env), (std::vector<std::string>{"manual", "manual"})) << "taken";

  // Stored as another process's write is, so the running monitor sees it at its next read.
  platform::MachineStore::Options options;
  options.machineFile = root.path() / "machine.json";
  platform::MachineStore store(options);
  ASSERT_TRUE(store.storeChange([](platform::EmulatedMachine& m) {
    m.find("F0md")->refuseWrite = true;
    platform::setKeyFloatValue(*m.find("Tp01"), 40.0f);
    return true;
  })) << store.lastError();
  ASSERT_TRUE(watch.readUntil("  [idle]\n")) << watch.text;
  EXPECT_EQ(watch.signalAndWait(SIGINT), 1);
  EXPECT_EQ(fanModes(env), (std::vector<std::string>{"manual", "auto"}));

  const auto log = testing::eventLogEntries(root.path() / "Library/Logs/Orvane");
  const auto failed = std::find(log.begin(), log.end(),
                                "[ERROR] Fan command failed: resetAuto — Failed to write SMC key: "
                                "F0md. Run with sudo.");
  ASSERT_NE(failed, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(failed + 1, log.end());
  EXPECT_EQ(failed[1], "[FAN] Fans off: 40.0°C below 50°C [Performance]");
  EXPECT_EQ(std::count(log.begin(), log.end(), "[FAN] Reset to Apple defaults"), 0)
      << ::testing::PrintToString(log);
}

// The day's event-log file as the child will name it: local date, this process's zone.
std::string todaysLogName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "orvane-%Y-%m-%d.log", &tm);
  return buf;
}

// `sudo orvane set` keeps the user's HOME, where the user may plant a link or a FIFO at
// the day's log file: root appends nothing through the link, and neither `set` nor
// `watch` waits on the FIFO (a stalled log line would also hold the monitor's queue, and
// with it the reset after Ctrl-C).
TEST(WatchCommandEndToEnd, PlantedEventLogFileNeverRedirectsOrStallsTheFanWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  testing::TempDir root;
  const auto env = warmMachine(root.path());
  const auto logDir = root.path() / "Library/Logs/Orvane";
  std::filesystem::create_directories(logDir);
  const std::string name = todaysLogName();
  const auto day = logDir / name;

  const auto victim = root.path() / "victim";
  testing::writeTextFile(victim, "precious\n");
  std::filesystem::create_symlink(victim, day);
  auto set = testing::runOrvane({"set", "3000"}, env);
  EXPECT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_EQ(testing::readTextFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(day));

  std::filesystem::remove(day);
  ASSERT_EQ(::mkfifo(day.c_str(), 0644), 0);
  set = testing::runOrvane({"auto"}, env);
  EXPECT_EQ(set.exitStatus, 0) << set.err;
  ASSERT_EQ(fanModes(env), (std::vector<std::string>{"auto", "auto"}));

  WatchProcess watch({"watch", "--profile", "performance"}, env);
  ASSERT_TRUE(watch.readUntil("°C  Fan: 2317 RPM  [Performance]\n")) << watch.text;
  EXPECT_EQ(watch.signalAndWait(SIGINT), 0);
  EXPECT_EQ(fanModes(env), (std::vector<std::string>{"auto", "auto"}));
  EXPECT_TRUE(std::filesystem::is_fifo(day));
  if (todaysLogName() != name) GTEST_SKIP() << "the day changed during the test";
}

// The built-in machine: what a user sees between the banner and the stop.
TEST(WatchCommandEndToEnd, PrintsAnUpdateLineEveryFifthTick) {
  testing::TempDir root;
  WatchProcess watch({"watch", "--profile", "performance"}, watchEnvironment(root.path()));
  ASSERT_TRUE(watch.readLines(4)) << watch.text;
  ASSERT_EQ(watch.text.substr(0, std::string(banner).size()), banner);
  ASSERT_TRUE(watch.readLines(2, std::string(banner).size())) << "two updates";
  EXPECT_EQ(watch.signalAndWait(SIGINT), 0);
  EXPECT_TRUE(watch.text.ends_with("\n\nResetting fans to auto...\n")) << watch.text;
  std::istringstream lines(watch.text.substr(std::string(banner).size()));
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(first.starts_with("[") && first.find("] CPU: ") != std::string::npos &&
              first.find("°C  GPU: ") != std::string::npos &&
              first.find("°C  Fan: ") != std::string::npos &&
              first.find(" RPM  [") != std::string::npos)
      << first;
}

// `sudo` keeps HOME: a FIFO or a link to an endless device planted at the calibration
// file must neither stall the start nor be read; the monitor drops the entry itself.
TEST(WatchCommandEndToEnd, PlantedCalibrationEntryNeverStallsTheStart) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    testing::TempDir root;
    const auto file = root.path() / "Library/Application Support/Orvane/calibration.json";
    std::filesystem::create_directories(file.parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", file);
    }
    WatchProcess watch({"watch", "--profile", "performance"}, watchEnvironment(root.path()));
    ASSERT_TRUE(watch.readLines(4)) << watch.text;
    EXPECT_EQ(watch.text.substr(0, std::string(banner).size()), banner);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/zero"));
    // The stop signals are taken once the monitor runs, which its first update shows.
    ASSERT_TRUE(watch.readLines(1, std::string(banner).size())) << watch.text;
    EXPECT_EQ(watch.signalAndWait(SIGINT), 0);
  }
}

TEST(WatchCommandEndToEnd, JsonPrintsOneCompactSnapshotPerUpdate) {
  testing::TempDir root;
  WatchProcess watch({"watch", "--json", "--profile", "performance"},
                     watchEnvironment(root.path()));
  ASSERT_TRUE(watch.readLines(6)) << watch.text;
  EXPECT_EQ(watch.signalAndWait(SIGINT), 0);
  std::istringstream lines(watch.text.substr(std::string(banner).size()));
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with(R"({"fans":[{"actual_rpm":)")) << line;
  auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["fans"].size(), 2u);
  EXPECT_TRUE(doc["temperatures"].contains("Tp01"));
}

}  // namespace
}  // namespace orvane::cli
