// Several `orvane` processes on one emulated machine at once, as on a Mac where every
// process talks to the one SMC: concurrent writers, a monitor with the simulation beside a
// command, and writers killed in the middle of their work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int exitStatusOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SharedMachineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
    devNull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devNull_, 0);
  }
  void TearDown() override {
    if (devNull_ >= 0) ::close(devNull_);
  }

  // Starts `orvane args` with its output discarded.
  pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return startOrvane(args, env, devNull_, devNull_, devNull_);
  }

  // The machine stored in `file`; fails the test when it is not a whole machine file.
  static std::optional<platform::EmulatedMachine> storedMachine(const fs::path& file) {
    std::string error;
    auto m = platform::parseMachineFile(readTextFile(file), error);
    EXPECT_TRUE(m) << file << ": " << error;
    return m;
  }

  static std::vector<std::string> keyNames(const platform::EmulatedMachine& m) {
    std::vector<std::string> names;
    for (const auto& k : m.keys) names.push_back(k.key);
    return names;
  }

  static float floatOf(const platform::EmulatedMachine& m, const std::string& key) {
    const platform::EmulatedKey* k = m.find(key);
    return k ? platform::keyFloatValue(*k).value_or(-1.0f) : -1.0f;
  }

  TempDir dir_;
  int devNull_ = -1;
};

TEST_F(SharedMachineEndToEnd, ConcurrentSetsLoseNoWrite) {
  const fs::path file = dir_.path() / "machine.json";
  const platform::EmulatedMachine initial = laptop({{}, {}}, /*ftst=*/true);
  // Each round starts with both fans in auto, so that every process unlocks its fan and
  // waits for it to settle: twenty processes at work on the file at once. The faster clock
  // shortens that wait to 0.1 s, still long enough for all twenty to overlap.
  const std::map<std::string, std::string> env{{"ORVANE_SMC_EMULATOR", file.string()},
                                               {"HOME", dir_.path().string()},
                                               {"ORVANE_SYSTEM_ROOT", dir_.path().string()},
                                               {"ORVANE_CLOCK_SPEED", "5"}};

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeTextFile(file, platform::machineFileText(initial));
    // Ten processes per fan, each writing a target no other process of any round writes.
    std::set<float> written[2];
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
      const int fan = i % 2;
      const int rpm = 2000 + 20 * round + i;
      written[fan].insert(float(rpm));
      pids.push_back(start({"set", std::to_string(rpm), "--fan", std::to_string(fan)}, env));
    }
    for (pid_t pid : pids) EXPECT_EQ(exitStatusOf(pid), 0);

    auto stored = storedMachine(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(keyNames(*stored), keyNames(initial));
    EXPECT_EQ(stored->find("Ftst")->bytes, std::vector<std::uint8_t>{1});
    for (int fan = 0; fan < 2; ++fan) {
      const std::string p = "F" + std::to_string(fan);
      // The writes are serialized, so the one that stands is the last of this round's.
      EXPECT_TRUE(written[fan].count(floatOf(*stored, p + "Tg")))
          << "fan " << fan << " holds " << floatOf(*stored, p + "Tg");
      EXPECT_EQ(stored->find(p + "md")->bytes, std::vector<std::uint8_t>{1}) << "fan " << fan;
    }
  }
}

TEST_F(SharedMachineEndToEnd, WatchLeavesAnotherProcessesTargetAlone) {
  // The built-in machine with its simulation, its state under the test's system root.
  const fs::path state = dir_.path() / "var/lib/orvane/emulated-smc.json";
  std::map<std::string, std::string> env{{"ORVANE_SMC_EMULATOR", ""},
                                         {"HOME", dir_.path().string()},
                                         {"ORVANE_SYSTEM_ROOT", dir_.path().string()},
                                         {"ORVANE_CLOCK_SPEED", "20"}};
  auto advancedAt = [&]() -> std::optional<double> {
    std::string error;
    auto m = platform::parseMachineFile(readTextFile(state), error);
    if (!m || !m->simulation) return std::nullopt;
    return m->simulation->advancedAt;
  };
  // Waits until the file's simulation mark changed `n` times (the monitor storing).
  auto storesSeen = [&](int n) {
    std::optional<double> last = advancedAt();
    int seen = 0;
    return eventually([&] {
      auto now = advancedAt();
      if (now && now != last) ++seen, last = now;
      return seen >= n;
    });
  };
  auto fanOne = [&] {
    ProcessResult r = runOrvane({"status"}, env);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return nlohmann::json::parse(r.out)["fans"][1];
  };

  // "silent" hands the fans to the system and never writes them at these temperatures.
  const pid_t watch = start({"watch", "--profile", "silent"}, env);
  ASSERT_TRUE(storesSeen(2)) << "the monitor's simulation stores its state";

  ProcessResult set = runOrvane({"set", "3000", "--fan", "1"}, env);
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  nlohmann::json fan = fanOne();
  EXPECT_EQ(fan["target_rpm"], 3000);
  EXPECT_EQ(fan["mode"], "manual");

  ASSERT_TRUE(storesSeen(5));
  fan = fanOne();
  EXPECT_EQ(fan["target_rpm"], 3000) << "the simulation's stores keep the target";
  EXPECT_EQ(fan["mode"], "manual");
  EXPECT_LT(std::abs(fan["actual_rpm"].get<int>() - 3000), 100) << "and the fan follows it";

  ::kill(watch, SIGINT);
  EXPECT_EQ(exitStatusOf(watch), 0);
}

TEST_F(SharedMachineEndToEnd, KilledWritersNeverLeaveTheFileShort) {
  const fs::path file = dir_.path() / "machine.json";
  const platform::EmulatedMachine initial = platform::defaultMachine();  // simulating
  writeTextFile(file, platform::machineFileText(initial));
  const auto names = keyNames(*storedMachine(file));
  // At this speed the monitor's simulation stores the machine every millisecond.
  const std::map<std::string, std::string> env{{"ORVANE_SMC_EMULATOR", file.string()},
                                               {"HOME", dir_.path().string()},
                                               {"ORVANE_SYSTEM_ROOT", dir_.path().string()},
                                               {"ORVANE_CLOCK_SPEED", "1000"}};
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };

  for (int kill = 0; kill < 100; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const ino_t before = inode();
    const pid_t writer = start({"watch"}, env);
    // Killed once it is storing.
    ASSERT_TRUE(eventually([&] { return inode() != before; }));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(exitStatusOf(writer), 128 + SIGKILL);
    auto stored = storedMachine(file);
    ASSERT_TRUE(stored);
    ASSERT_EQ(keyNames(*stored), names);
  }

  // Neither a lock nor a temporary file left behind stops the next writer.
  ProcessResult set = runOrvane({"set", "2500", "--fan", "0"}, env);
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  auto stored = storedMachine(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(floatOf(*stored, "F0Tg"), 2500.0f);
  EXPECT_EQ(stored->find("F0md")->bytes, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace orvane::testing
