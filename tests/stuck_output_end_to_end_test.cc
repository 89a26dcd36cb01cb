// The built executable on the emulated machine when its standard output takes nothing (a
// full pipe nobody reads, a terminal paused with Ctrl-S), and under a stop signal from
// outside: the control loop keeps driving the fans, a stop ends within its bound with the
// fans back under the system's control, and a one-shot fan command is never cut in the
// middle of its writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "cli/console_writer.h"
#include "core/smc_connection.h"
#include "core/smc_keys.h"
#include "fan_test_support.h"
#include "platform/emulator/machine_store.h"
#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Each key's bytes as stored in an emulated machine's file, read without opening the
// machine; empty when the file cannot be read.
std::map<std::string, std::string> storedKeys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  try {
    const auto doc = nlohmann::json::parse(readTextFile(file));
    for (const auto& key : doc.at("keys"))
      keys[key.at("key").get<std::string>()] = key.at("bytes").get<std::string>();
  } catch (const std::exception&) {
  }
  return keys;
}

bool fansStored(const fs::path& file, const char* mode, const char* ftst = nullptr) {
  auto keys = storedKeys(file);
  return keys["F0md"] == mode && keys["F1md"] == mode && (!ftst || keys["Ftst"] == ftst);
}

// `orvane` with the given standard output and its standard error on a file; killed when
// still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        int stdoutFd, const fs::path& errFile) {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = startOrvane(args, env, in, stdoutFd, err);
    ::close(in);
    ::close(err);
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status (128 + the signal that ended it), or none when it has not ended within
  // `bound`.
  std::optional<int> exitWithin(std::chrono::seconds bound) {
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        bound);
    return status_;
  }

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// A pipe already full, whose read end stays open and unread: every write to it waits.
struct FullPipe {
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);  // no pipe2 on macOS
    read = fds[0];
    write = fds[1];
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write, block.data(), block.size()) > 0) {
    }
    ::fcntl(write, F_SETFL, flags);  // the child's writes wait
  }
  ~FullPipe() {
    ::close(read);
    ::close(write);
  }
  int read = -1, write = -1;
};

// A limit on the size of the files that processes started meanwhile may write: a full
// disk without a disk. A write past it fails with EFBIG (the process ignores SIGXFSZ).
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
  rlimit before{};
};

// The rows of thermal.csv in the one session under `logs`, one a sample (each also a
// console line); 0 before there is one.
std::size_t sampleRows(const fs::path& logs) {
  std::error_code ec;
  for (const auto& session : fs::directory_iterator(logs, ec)) {
    const std::string csv = readTextFile(session.path() / "thermal.csv");
    return std::size_t(std::count(csv.begin(), csv.end(), '\n'));
  }
  return 0;
}

class StuckOutputEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  void TearDown() override {
    if (devNull_ >= 0) ::close(devNull_);
  }

  // A laptop held at 70 °C, above the performance profile's ceiling: `watch` takes the
  // fans once its sustained trigger has passed.
  std::map<std::string, std::string> warmMachine() {
    platform::EmulatedMachine machine = laptop({{}, {}}, /*ftst=*/true);
    machine.keys.push_back({"Tp01", "flt ", floatToSMCBytes(70.0f)});
    machineFile_ = root_.path() / "machine.json";
    writeTextFile(machineFile_, platform::machineFileText(machine));
    auto env = emulatedMachineEnv(root_.path());
    env["ORVANE_SMC_EMULATOR"] = machineFile_.string();
    env["ORVANE_CLOCK_SPEED"] = "20";
    return env;
  }
  // The built-in machine, cold (a run before may have heated it, and a calibration then
  // cools it down first), on a clock fast enough for a calibration to reach its sweep soon.
  // Not faster: the machine heats from the command's own load, and on a faster clock its
  // polls of the machine (many times slower under ThreadSanitizer) would be load enough to
  // keep it from ever cooling down. No earlier run's files: on that clock two runs can
  // reach their sweep in the same second, and a calibration never takes the name of
  // another's CSV log.
  std::map<std::string, std::string> builtInMachine() {
    machineFile_ = root_.path() / "var/lib/orvane/emulated-smc.json";
    fs::remove(machineFile_);
    fs::remove_all(root_.path() / "Library");
    auto env = emulatedMachineEnv(root_.path());
    env["ORVANE_CLOCK_SPEED"] = "50";
    return env;
  }
  std::vector<std::string> statusModes() {
    auto status = runOrvane({"status"}, emulatedMachineEnv(root_.path()));
    std::vector<std::string> modes;
    const auto doc = nlohmann::json::parse(status.out);
    for (const auto& fan : doc.at("fans")) modes.push_back(fan["mode"]);
    return modes;
  }
  // Heats the machine past the safety line, through the emulator as another process would.
  void heat(float celsius) {
    FakeSystemInfo asRoot;
    platform::EmulatedSMC smc({machineFile_, {}, &asRoot, {}});
    ASSERT_TRUE(SMCConnection::open(smc)->writeKey("Tp01", floatToSMCBytes(celsius)));
  }

  TempDir root_;
  fs::path machineFile_;
  int devNull_ = -1;
};

TEST_F(StuckOutputEndToEnd, FullStandardOutputNeverHoldsTheControlLoopOrTheStop) {
  const std::string maxTarget = hex(floatToSMCBytes(7826.0f));
  {
    SCOPED_TRACE("watch: the safety override comes, then a stop ends it");
    const auto env = warmMachine();
    FullPipe out;
    Child watch({"watch", "--profile", "performance"}, env, out.write, root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "01"); }, 30s)) << "taken";
    heat(97.0f);
    EXPECT_TRUE(eventually(
        [&] {
          auto keys = storedKeys(machineFile_);
          return keys["F0Tg"] == maxTarget && keys["F1Tg"] == maxTarget;
        },
        30s))
        << "the safety override maxes the fans";
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.exitWithin(20s), 0);
    EXPECT_TRUE(fansStored(machineFile_, "00", "00")) << "handed back";
  }
  if (!underThreadSanitizer()) {
    SCOPED_TRACE("calibrate: a stop during the sweep");
    const auto env = builtInMachine();
    FullPipe out;
    Child calibrate({"calibrate", "-m", "quick", "-s", "cpu"}, env, out.write,
                    root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "01"); }, 60s)) << "taken";
    calibrate.signal(SIGTERM);
    EXPECT_EQ(calibrate.exitWithin(20s), 0);
    EXPECT_EQ(statusModes(), (std::vector<std::string>{"auto", "auto"}));
    EXPECT_FALSE(fs::exists(root_.path() / "Library/Application Support/Orvane/calibration.json"));
  }
  {
    SCOPED_TRACE("log: samples keep their pace, and a stop ends the session whole");
    const auto env = builtInMachine();
    const fs::path logs = root_.path() / "logs";
    FullPipe out;
    Child log({"log", "-r", "10", "-o", logs.string()}, env, out.write, root_.path() / "err");
    auto rows = [&] { return sampleRows(logs); };
    ASSERT_TRUE(eventually([&] { return rows() > 3; }, 30s)) << "recording";
    log.signal(SIGTERM);
    EXPECT_EQ(log.exitWithin(20s), 0);
    for (const auto& session : fs::directory_iterator(logs)) {
      EXPECT_TRUE(fs::exists(session.path() / "metadata.json"));
      EXPECT_TRUE(fs::exists(session.path() / ".expires"));
    }
  }
}

// Standard error shares nothing with a standard output that takes nothing: the dropped
// lines, a run's error and a failed hand-back are said there before the process ends.
TEST_F(StuckOutputEndToEnd, StandardErrorSpeaksWhileStandardOutputTakesNothing) {
  const std::string droppedNote = " lines of output dropped: standard output was not taking them";
  const fs::path logs = root_.path() / "logs";
  auto rows = [&] { return sampleRows(logs); };
  {
    SCOPED_TRACE("log, once more lines came than the queue holds: the dropped lines");
    const auto env = warmMachine();
    FullPipe out;
    Child log({"log", "-r", "1000", "-o", logs.string()}, env, out.write, root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return rows() > cli::ConsoleWriter::queueLines + 50; }, 60s));
    log.signal(SIGTERM);
    EXPECT_EQ(log.exitWithin(20s), 0);
    const std::string err = readTextFile(root_.path() / "err");
    EXPECT_NE(err.find(droppedNote), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("log that fills its files: the run's error");
    const auto env = warmMachine();
    fs::remove_all(logs);
    FullPipe out;
    std::optional<Child> log;
    {
      FileSizeLimit limit(128 * 1024);
      log.emplace(std::vector<std::string>{"log", "-r", "1000", "-o", logs.string()}, env,
                  out.write, root_.path() / "err");
    }
    EXPECT_EQ(log->exitWithin(60s), 1);
    const std::string err = readTextFile(root_.path() / "err");
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("watch whose stop cannot hand fan 0 back");
    const auto env = warmMachine();
    FullPipe out;
    Child watch({"watch", "--profile", "performance"}, env, out.write, root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "01"); }, 30s)) << "taken";
    platform::MachineStore::Options options;
    options.machineFile = machineFile_;
    platform::MachineStore store(options);
    ASSERT_TRUE(store.storeChange([](platform::EmulatedMachine& m) {
      m.find("F0md")->refuseWrite = true;
      return true;
    })) << store.lastError();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.exitWithin(20s), 1);
    EXPECT_EQ(storedKeys(machineFile_)["F0md"], "01") << "fan 0 stays manual";
    const std::string err = readTextFile(root_.path() / "err");
    EXPECT_NE(err.find("Error: The fans could not be handed back to the system: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nRun: sudo orvane auto\n"), std::string::npos) << err;
  }
}

// A standard output that fails every write (a full disk): the commands keep their status,
// and the lines they lost are said at the end as a stuck output's are.
TEST_F(StuckOutputEndToEnd, LinesAFullDeviceCouldNotTakeAreSaidAsDropped) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no always-full device here";
  // The whole of standard error: one count of the lines dropped, more than none.
  const std::regex droppedOnce(
      "[1-9][0-9]* lines? of output dropped: standard output was not taking them\n");
  auto saysDroppedOnce = [&](const std::string& err) { return std::regex_match(err, droppedOnce); };
  {
    SCOPED_TRACE("watch, stopped once it took the fans");
    const auto env = warmMachine();
    Child watch({"watch", "--profile", "performance"}, env, full, root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "01"); }, 30s)) << "taken";
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.exitWithin(20s), 0);
    EXPECT_TRUE(fansStored(machineFile_, "00", "00")) << "handed back";
    const std::string err = readTextFile(root_.path() / "err");
    EXPECT_TRUE(saysDroppedOnce(err)) << err;
  }
  {
    SCOPED_TRACE("log for a duration, which ends on its own");
    const auto env = builtInMachine();
    const fs::path logs = root_.path() / "logs";
    Child log({"log", "-d", "2s", "-o", logs.string()}, env, full, root_.path() / "err");
    EXPECT_EQ(log.exitWithin(20s), 0);
    EXPECT_GT(sampleRows(logs), 1u) << "recorded";
    const std::string err = readTextFile(root_.path() / "err");
    EXPECT_TRUE(saysDroppedOnce(err)) << err;
  }
  ::close(full);
}

// Which signals stop a command is the stop-signal set's own test; here one of them beyond
// Ctrl-C and SIGTERM (tested with each command) reaches both commands from outside.
TEST_F(StuckOutputEndToEnd, AStopSignalOfTheSetHandsTheFansBack) {
  for (const char* command : {"watch", "calibrate"}) {
    SCOPED_TRACE(command);
    const bool watch = std::string(command) == "watch";
    if (!watch && underThreadSanitizer()) continue;  // see underThreadSanitizer
    const auto env = watch ? warmMachine() : builtInMachine();
    const std::vector<std::string> args =
        watch ? std::vector<std::string>{"watch", "--profile", "performance"}
              : std::vector<std::string>{"calibrate", "-m", "quick", "-s", "cpu"};
    Child child(args, env, devNull_, root_.path() / "err");
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "01"); }, 60s)) << "taken";
    child.signal(SIGUSR1);
    EXPECT_EQ(child.exitWithin(20s), 0);
    EXPECT_TRUE(fansStored(machineFile_, "00", "00")) << "handed back";
  }
}

TEST_F(StuckOutputEndToEnd, ASignalDuringTheUnlockWaitsForTheWritesToBeDone) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {{{"max"}, SIGTERM}, {{"set", "3000"}, SIGINT}, {{"set", "3000"}, SIGUSR1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + ", " + ::strsignal(c.sig));
    const auto env = warmMachine();
    ASSERT_TRUE(fansStored(machineFile_, "00", "00"));
    Child child(c.args, env, devNull_, root_.path() / "err");
    // "Ftst" is written, the mode writes wait for the unlock's half second.
    ASSERT_TRUE(eventually([&] { return fansStored(machineFile_, "00", "01"); }, 30s));
    child.signal(c.sig);
    EXPECT_EQ(child.exitWithin(20s), 128 + c.sig) << "the signal takes its course after";
    EXPECT_TRUE(fansStored(machineFile_, "01", "01")) << "never \"Ftst\" 1 with the modes 0";
  }
}

}  // namespace
}  // namespace orvane::testing
