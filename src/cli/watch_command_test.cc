// `orvane watch`: its refusals in-process, and the built executable on the emulated
// machine stopped by Ctrl-C (SIGINT) or SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/exit_path.h"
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
  };
  for (const auto& c : cases) {
    testing::FakePlatform fake;
    std::ostringstream out, err;
    CommandContext ctx{fake.platform, out, err};
    EXPECT_EQ(runMain(c.args, {}, ctx), 64) << c.message;
    EXPECT_EQ(err.str(), usageErrorBlock(c.message) + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(fake.smc.callCount(), 0u) << "refused before the SMC is opened";
  }
}

constexpr const char* kBanner =
    "Orvane watch — profile: Performance\n"
    "Hardware: Ftst unlock: yes (M1-M4 path), Mode key: F%dmd (lowercase)\n"
    "Polling every 0.1s. Ctrl-C to stop.\n\n";

TEST(WatchCommandEndToEnd, StopSignalsResetTheFansAndExitZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    testing::TempDir root;
    testing::OrvaneProcess watch({"watch", "--profile", "performance"},
                                 testing::emulatedMachineEnv(root.path()));
    ASSERT_TRUE(watch.readLines(4)) << watch.text;
    ASSERT_EQ(watch.text.substr(0, std::string(kBanner).size()), kBanner);
    ASSERT_TRUE(watch.readLines(2, std::string(kBanner).size())) << "two updates";
    EXPECT_EQ(watch.signalAndWait(sig), 0) << sig;
    EXPECT_TRUE(watch.text.ends_with("\n\nResetting fans to auto...\n")) << watch.text;
    const std::string updates = watch.text.substr(std::string(kBanner).size());
    std::istringstream lines(updates);
    std::string first;
    std::getline(lines, first);
    EXPECT_TRUE(first.starts_with("[") && first.find("] CPU: ") != std::string::npos &&
                first.find("°C  GPU: ") != std::string::npos &&
                first.find("°C  Fan: ") != std::string::npos &&
                first.find(" RPM  [") != std::string::npos)
        << first;

    auto status = testing::runOrvane({"status"}, {{"HOME", root.path().string()},
                                                  {"ORVANE_SYSTEM_ROOT", root.path().string()},
                                                  {"ORVANE_SMC_EMULATOR", ""}});
    ASSERT_EQ(status.exitStatus, 0) << status.err;
    auto doc = nlohmann::json::parse(status.out);
    for (const auto& fan : doc["fans"]) EXPECT_EQ(fan["mode"], "auto") << sig;
  }
}

TEST(WatchCommandEndToEnd, JsonPrintsOneCompactSnapshotPerUpdate) {
  testing::TempDir root;
  testing::OrvaneProcess watch({"watch", "--json", "--profile", "performance"},
                               testing::emulatedMachineEnv(root.path()));
  ASSERT_TRUE(watch.readLines(6)) << watch.text;
  EXPECT_EQ(watch.signalAndWait(SIGINT), 0);
  std::istringstream lines(watch.text.substr(std::string(kBanner).size()));
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with(R"({"fans":[{"actual_rpm":)")) << line;
  auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["fans"].size(), 2u);
  EXPECT_TRUE(doc["temperatures"].contains("Tp01"));
}

}  // namespace
}  // namespace orvane::cli
