// The built `orvane` started with some of its standard streams closed (`orvane max >&-`):
// no file it opens takes a stream's place, so the command's lines never land in the event
// log or the machine's state, and the daemon still answers its clients.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/daemon_client.h"
#include "core/orvane_daemon.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int closed = -1;

// Its exit status, or 128 + the signal that ended it; -1 when it still runs after a minute
// (then it is killed).
int waitForExit(int pid) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A home, a system root and a machine file of a test's own.
class ClosedStreamsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
    machineFile_ = dir_.path() / "machine.json";
    env_ = {{"ORVANE_SMC_EMULATOR", machineFile_.string()},
            {"HOME", dir_.path().string()},
            {"ORVANE_SYSTEM_ROOT", dir_.path().string()}};
  }

  void writeMachine(const std::function<void(platform::EmulatedMachine&)>& change) {
    platform::EmulatedMachine machine = laptop({{}, {}}, /*ftst=*/false);
    change(machine);
    writeTextFile(machineFile_, platform::machineFileText(machine));
  }

  // Every line of the event log, which must be there.
  std::vector<std::string> eventLogLines() {
    const fs::path logs = dir_.path() / "Library/Logs/Orvane";
    std::vector<std::string> lines;
    for (const auto& file : fs::directory_iterator(logs)) {
      std::istringstream text(readTextFile(file.path()));
      for (std::string line; std::getline(text, line);) lines.push_back(line);
    }
    return lines;
  }

  // The event log holds its own lines alone, and the machine's state is still whole.
  void expectFilesHoldTheirOwnLinesAlone(std::size_t fanLines) {
    const std::vector<std::string> lines = eventLogLines();
    EXPECT_EQ(lines.size(), fanLines);
    for (const std::string& line : lines)
      EXPECT_TRUE(line.starts_with("[") && line.find("] [FAN] ") != std::string::npos) << line;
    EXPECT_TRUE(nlohmann::json::accept(readTextFile(machineFile_)));
  }

  std::string fanMode(int fan) {
    const auto state = nlohmann::json::parse(readTextFile(machineFile_));
    for (const auto& key : state["keys"])
      if (key["key"] == "F" + std::to_string(fan) + "md") return key["bytes"];
    return "";
  }

  TempDir dir_ = TempDir::forSockets();
  fs::path machineFile_;
  std::map<std::string, std::string> env_;
};

TEST_F(ClosedStreamsEndToEnd, AClosedStreamIsTakenByNoFileTheCommandOpens) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int in, out, err;  // `closed`, or ours
    bool refuseF1Target;
    int exitStatus;
    std::size_t fanLines;
  } cases[] = {
      {"max >&-", {"max"}, STDIN_FILENO, closed, STDERR_FILENO, false, 0, 2},
      {"set 3000 >&-", {"set", "3000"}, STDIN_FILENO, closed, STDERR_FILENO, false, 0, 2},
      {"max 2>&-, a write refused", {"max"}, STDIN_FILENO, STDOUT_FILENO, closed, true, 1, 2},
      {"max, every stream closed", {"max"}, closed, closed, closed, false, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "Library");
    writeMachine(
        [&](platform::EmulatedMachine& m) { m.find("F1Tg")->refuseWrite = c.refuseF1Target; });
    EXPECT_EQ(waitForExit(startOrvane(c.args, env_, c.in, c.out, c.err)), c.exitStatus);
    expectFilesHoldTheirOwnLinesAlone(c.fanLines);
    // What it did is done: the fans it took are at maximum, or handed back after a failure.
    EXPECT_EQ(fanMode(0), c.exitStatus == 0 ? "01" : "00");
  }
}

TEST_F(ClosedStreamsEndToEnd, ADaemonStartedWithEveryStreamClosedAnswersItsClients) {
  writeMachine([](platform::EmulatedMachine&) {});
  fs::create_directories(dir_.path() / "tmp");
  const int pid = startOrvane({"daemon"}, env_, closed, closed, closed);
  FakePlatform client;
  client.system.systemRoot = dir_.path();
  client.system.uid = ::geteuid();
  EXPECT_TRUE(eventually([&] { return OrvaneDaemon::isRunning(client.platform); }));
  DaemonClient daemon(client.platform);
  EXPECT_EQ(daemon.send("max"), "ok");
  EXPECT_EQ(fanMode(0), "01");
  const auto status = nlohmann::json::parse(daemon.send("status"));
  EXPECT_EQ(status["fans"].size(), 2u);
  EXPECT_EQ(daemon.send("heartbeat"), "ok");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitForExit(pid), 0);
  EXPECT_EQ(fanMode(0), "00");
  expectFilesHoldTheirOwnLinesAlone(3);
}

}  // namespace
}  // namespace orvane::testing
