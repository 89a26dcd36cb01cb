#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/commands.h"
#include "core/logger.h"
#include "core/orvane_error.h"
#include "core/smc_keys.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

using platform::EmulatedMachine;
using testing::eventLogEntries;
using testing::FanSpec;
using testing::laptop;
using testing::TempDir;
using Strings = std::vector<std::string>;

// A command run in-process on a fake platform whose home directory is a directory of the
// test, so the event log can be read back.
struct CommandRig {
  explicit CommandRig(EmulatedMachine machine, bool allowWrites = true)
      : fake(EmulatedMachine{}), smc(std::move(machine), allowWrites) {
    fake.platform.smc = &smc;
    fake.system.home = home.path();
  }
  // Runs the command; returns the error text, empty when it succeeded.
  template <typename C>
  std::string run(const C& command) {
    return testing::runCommand(command, fake.platform, out, err);
  }
  float target(int fan) {
    return smcBytesToFloat(smc.machine().find("F" + std::to_string(fan) + "Tg")->bytes, 4);
  }
  std::string mode(int fan) {
    return std::to_string(smc.machine().find("F" + std::to_string(fan) + "md")->bytes.at(0));
  }
  Strings logLines() { return eventLogEntries(QXLogger::directoryUnder(home.path())); }

  TempDir home;
  testing::FakePlatform fake;
  platform::EmulatedSMC smc;
  std::ostringstream out, err;
};

const std::vector<FanSpec> twoFans{{}, {}};

TEST(FanCommandsTest, SetWithoutFanSetsEveryFanAndPrintsALineEach) {
  CommandRig rig(laptop(twoFans, /*ftst=*/true));
  EXPECT_EQ(rig.run(SetSpeed{2500, std::nullopt}), "");
  EXPECT_EQ(rig.out.str(), "Fan 0 \u2192 2500 RPM\nFan 1 \u2192 2500 RPM\n");
  EXPECT_EQ(rig.target(0), 2500.0f);
  EXPECT_EQ(rig.target(1), 2500.0f);
  EXPECT_EQ(rig.logLines(),
            (Strings{"[FAN] Set fan 0 to 2500 RPM", "[FAN] Set fan 1 to 2500 RPM"}));
}

TEST(FanCommandsTest, SetWithFanSetsOnlyThatFan) {
  CommandRig rig(laptop(twoFans, /*ftst=*/true));
  EXPECT_EQ(rig.run(SetSpeed{2500, 1}), "");
  EXPECT_EQ(rig.out.str(), "Fan 1 \u2192 2500 RPM\n");
  EXPECT_EQ(rig.target(0), 0.0f);
  EXPECT_EQ(rig.mode(0), "0");
  EXPECT_EQ(rig.target(1), 2500.0f);
}

TEST(FanCommandsTest, SetPrintsTheTypedNumberNotTheFloatWritten) {
  CommandRig rig(laptop({{0, 0}}, /*ftst=*/false));
  EXPECT_EQ(rig.run(SetSpeed{16777217, std::nullopt}), "");
  EXPECT_EQ(rig.target(0), 16777216.0f);
  EXPECT_EQ(rig.out.str(), "Fan 0 \u2192 16777217 RPM\n");
}

TEST(FanCommandsTest, SetFailuresPrintNothing) {
  const struct {
    const char* name;
    SetSpeed command;
    bool allowWrites;
    std::string error;
  } cases[] = {
      {"out of range", {9000, std::nullopt}, true, "RPM 9000 is out of range [1200\u20137826]"},
      {"without root",
       {2500, std::nullopt},
       false,
       "Fan unlock failed: Failed to write Ftst=1. Run with sudo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig(laptop(twoFans, /*ftst=*/true), c.allowWrites);
    EXPECT_EQ(rig.run(c.command), c.error);
    EXPECT_EQ(rig.out.str(), "");
    EXPECT_EQ(rig.target(0), 0.0f);
  }
}

// A fan beyond the machine's count has no keys: it is refused before any write, naming
// the count, instead of after the unlock's time-out with a hint of root.
TEST(FanCommandsTest, SetRefusesAFanTheMachineLacksBeforeAnyWrite) {
  const struct {
    std::vector<FanSpec> fans;
    int fan;
    std::string error;
  } cases[] = {
      {twoFans, 2, "This Mac has 2 fans (0 to 1); there is no fan 2"},
      {twoFans, 9, "This Mac has 2 fans (0 to 1); there is no fan 9"},
      {{{}}, 1, "This Mac has 1 fan (0); there is no fan 1"},
      {{}, 0, "This Mac has no fans; there is no fan 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EmulatedMachine machine = laptop(c.fans, /*ftst=*/true);
    // The fan's keys answer as a fan's would: only the count tells it is not there.
    const std::string fan = std::to_string(c.fan);
    machine.keys.push_back({"F" + fan + "md", "ui8 ", {0}});
    machine.keys.push_back({"F" + fan + "Tg", "flt ", floatToSMCBytes(0.0f)});
    CommandRig rig(machine);
    const std::string before = platform::machineFileText(rig.smc.machine());
    const auto clockBefore = rig.fake.clock.steadyNow();
    EXPECT_EQ(rig.run(SetSpeed{2500, c.fan}), c.error);
    EXPECT_EQ(rig.out.str(), "");
    EXPECT_EQ(platform::machineFileText(rig.smc.machine()), before) << "no key written";
    EXPECT_EQ(rig.fake.clock.steadyNow(), clockBefore) << "no unlock wait";
    EXPECT_EQ(rig.logLines(), Strings{});
  }
}

// Neighbours of the refusal: a fan within the count is set, and so is any fan when the
// count cannot be read, as before there was a check.
TEST(FanCommandsTest, SetWithFanWithinOrWithoutACountSetsThatFan) {
  for (const bool countReadable : {true, false}) {
    SCOPED_TRACE(countReadable ? "count 2" : "count unreadable");
    EmulatedMachine machine = laptop(twoFans, /*ftst=*/true);
    machine.find("FNum")->failRead = !countReadable;
    CommandRig rig(machine);
    EXPECT_EQ(rig.run(SetSpeed{2500, 1}), "");
    EXPECT_EQ(rig.out.str(), "Fan 1 \u2192 2500 RPM\n");
    EXPECT_EQ(rig.target(1), 2500.0f);
    EXPECT_EQ(rig.mode(1), "1");
  }
}

TEST(FanCommandsTest, MaxPrintsTheSnapshotReadAfterTheWrites) {
  CommandRig rig(laptop({{1200, 7826, 0, 2317}, {1200, 0, 0, 2320.7f}}, /*ftst=*/true));
  EXPECT_EQ(rig.run(Max{}), "");
  // A maximum that reads 0 shows as 0, though the fallback was written.
  EXPECT_EQ(rig.out.str(),
            "Fan 0: 2317 RPM \u2192 max (7826 RPM)\nFan 1: 2320 RPM \u2192 max (0 RPM)\n");
  EXPECT_EQ(rig.target(1), 7826.0f);
  EXPECT_EQ(rig.logLines(),
            (Strings{"[FAN] Set fan 0 to max (7826 RPM)", "[FAN] Set fan 1 to max (7826 RPM)"}));
}

TEST(FanCommandsTest, MaxAndSetOnAMachineWithoutFansPrintNothing) {
  CommandRig rig(laptop({}, /*ftst=*/true));
  EXPECT_EQ(rig.run(Max{}), "");
  EXPECT_EQ(rig.run(SetSpeed{99999, std::nullopt}), "");
  EXPECT_EQ(rig.out.str(), "");
}

// Notes the mode of fan 0 when the desktop application is asked to end.
class ModeNotingLauncher final : public platform::ProcessLauncher {
 public:
  ModeNotingLauncher(platform::EmulatedSMC& smc, bool starts) : smc_(smc), starts_(starts) {}
  Result run(const std::filesystem::path& program, const std::vector<std::string>& args,
             bool toNullDevice) override {
    launches.push_back({program, args, toNullDevice});
    modeAtLaunch = smc_.machine().find("F0md")->bytes.at(0);
    if (!starts_) return {false, -1, "No such file or directory"};
    return {true, 1, {}};
  }
  std::vector<testing::RecordingLauncher::Launch> launches;
  int modeAtLaunch = -1;

 private:
  platform::EmulatedSMC& smc_;
  bool starts_;
};

TEST(FanCommandsTest, AutoEndsTheDesktopAppThenHandsTheFansBack) {
  for (bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "killall runs" : "killall cannot be launched");
    CommandRig rig(laptop({{1200, 7826, 1}, {1200, 7826, 1}}, /*ftst=*/true));
    rig.fake.system.systemRoot = "/stand-in";
    ModeNotingLauncher launcher(rig.smc, starts);
    rig.fake.platform.launcher = &launcher;
    EXPECT_EQ(rig.run(Auto{}), "");
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0].program, "/stand-in/usr/bin/killall");
    EXPECT_EQ(launcher.launches[0].args, Strings{"OrvaneApp"});
    EXPECT_TRUE(launcher.launches[0].toNullDevice);
    EXPECT_EQ(launcher.modeAtLaunch, 1);
    EXPECT_EQ(rig.mode(0), "0");
    EXPECT_EQ(rig.mode(1), "0");
    EXPECT_EQ(rig.out.str(), "Fans reset to Apple defaults\n");
    EXPECT_EQ(rig.logLines(), Strings{"[FAN] Reset to Apple defaults"});
  }
}

// Without root the writes are refused: a fan left under manual control is reported as
// not handed back, while fans already in automatic control are simply reported reset.
TEST(FanCommandsTest, AutoWithoutRootReportsTheResetOnlyWhenTheFansAreAuto) {
  CommandRig manual(laptop({{1200, 7826, 1}}, /*ftst=*/true), /*allowWrites=*/false);
  ASSERT_EQ(manual.mode(0), "1");
  EXPECT_EQ(manual.run(Auto{}),
            "The fans could not be handed back to the system: Failed to write SMC key: F0md. "
            "Run with sudo.\n"
            "Run: sudo orvane auto");
  EXPECT_EQ(manual.out.str(), "");
  EXPECT_EQ(manual.mode(0), "1");
  EXPECT_EQ(manual.logLines(), Strings{});

  CommandRig automatic(laptop({{1200, 7826, 0}}, /*ftst=*/true), /*allowWrites=*/false);
  EXPECT_EQ(automatic.run(Auto{}), "");
  EXPECT_EQ(automatic.out.str(), "Fans reset to Apple defaults\n");
  EXPECT_EQ(automatic.mode(0), "0");
}

class ClosedSMC final : public platform::SMCService {
 public:
  std::unique_ptr<platform::SMCUserClient> open() override { return nullptr; }
};

TEST(FanCommandsTest, NoSMCConnectionEndsEveryCommandWithItsMessage) {
  const std::string expected = "Failed to connect to AppleSMC. Is this a Mac with SMC?";
  CommandRig rig(laptop(twoFans, true));
  ClosedSMC closed;
  rig.fake.platform.smc = &closed;
  EXPECT_EQ(rig.run(Max{}), expected);
  EXPECT_EQ(rig.run(SetSpeed{2500, std::nullopt}), expected);
  EXPECT_EQ(rig.run(Auto{}), expected);
  // The desktop application was asked to end before the connection was tried.
  EXPECT_EQ(rig.fake.launcher.launches.size(), 1u);
  EXPECT_EQ(rig.out.str(), "");
}

}  // namespace
}  // namespace orvane::cli
