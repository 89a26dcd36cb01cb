// `orvane set`, `auto` and `status` run as a user runs them, against an emulated machine
// stored in a file, with the event log under a home directory of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A machine file, a home directory and a system root whose "/usr/bin/killall" is a script
// that records its arguments.
class FanCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by an unprivileged user too.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    machineFile_ = dir_.path() / "machine.json";
    std::ofstream(machineFile_) << platform::machineFileText(laptop({{}, {}}, /*ftst=*/true));
    fs::create_directories(dir_.path() / "usr/bin");
    killall_ = dir_.path() / "usr/bin/killall";
    std::ofstream(killall_) << "#!/bin/sh\necho \"$@\" >> \""
                            << (dir_.path() / "killall.args").string()
                            << "\"\necho 'No matching processes' >&2\nexit 1\n";
    fs::permissions(killall_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    env_ = {{"ORVANE_SMC_EMULATOR", machineFile_.string()},
            {"HOME", dir_.path().string()},
            {"ORVANE_SYSTEM_ROOT", dir_.path().string()}};
  }

  nlohmann::json status() {
    ProcessResult r = runOrvane({"status"}, env_);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  TempDir dir_;
  fs::path machineFile_, killall_;
  std::map<std::string, std::string> env_;
};

TEST_F(FanCommandsEndToEnd, SetThenAutoAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";

  ProcessResult set = runOrvane({"set", "2500"}, env_);
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_EQ(set.out, "Fan 0 \u2192 2500 RPM\nFan 1 \u2192 2500 RPM\n");
  EXPECT_EQ(set.err, "");
  nlohmann::json s = status();
  ASSERT_EQ(s["fans"].size(), 2u);
  for (const auto& fan : s["fans"]) {
    EXPECT_EQ(fan["target_rpm"], 2500);
    EXPECT_EQ(fan["mode"], "manual");
  }

  ProcessResult reset = runOrvane({"auto"}, env_);
  ASSERT_EQ(reset.exitStatus, 0) << reset.err;
  // killall's complaint went to the null device.
  EXPECT_EQ(reset.out, "Fans reset to Apple defaults\n");
  EXPECT_EQ(reset.err, "");
  EXPECT_EQ(fileText(dir_.path() / "killall.args"), "OrvaneApp\n");
  s = status();
  for (const auto& fan : s["fans"]) {
    EXPECT_EQ(fan["target_rpm"], 0);
    EXPECT_EQ(fan["mode"], "auto");
  }

  EXPECT_EQ(eventLogEntries(dir_.path() / "Library/Logs/Orvane"),
            (std::vector<std::string>{"[FAN] Set fan 0 to 2500 RPM", "[FAN] Set fan 1 to 2500 RPM",
                                      "[FAN] Reset to Apple defaults"}));
}

// Commands that take no fan write no event-log line and leave the home as it was.
TEST_F(FanCommandsEndToEnd, ReadingTheFansLeavesTheHomeWithoutAnEventLog) {
  status();
  for (const char* command : {"discover", "--help"}) {
    ProcessResult r = runOrvane({command}, env_);
    EXPECT_EQ(r.exitStatus, 0) << command << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "Library"));
}

TEST_F(FanCommandsEndToEnd, SetWithoutRootAsksForSudo) {
  if (!canDropPrivileges()) GTEST_SKIP() << "cannot drop privileges here";
  TempDir scratch;
  ProcessResult r = runOrvaneUnprivileged({"set", "2500"}, env_, scratch.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Fan unlock failed: Failed to write Ftst=1. Run with sudo.\n");
  nlohmann::json s = status();
  for (const auto& fan : s["fans"]) EXPECT_EQ(fan["mode"], "auto");
}

}  // namespace
}  // namespace orvane::testing
