// `install` and `uninstall` against fakes: a system root in a temporary directory and a
// launchctl whose "bootstrap" starts a listener on the daemon's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/commands.h"
#include "core/orvane_daemon.h"
#include "fan_test_support.h"
#include "platform/posix/unix_socket.h"
#include "recording_file_calls.h"
#include "test_support.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const char* const propertyList =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.orvane.daemon</string>
    <key>ProgramArguments</key>
    <array>
        <string>/usr/local/bin/orvane</string>
        <string>daemon</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
</dict>
</plist>)";

// Records every launch; launchctl's "bootstrap" opens a listener at the socket (unless
// the daemon is to fail), "bootout" closes it. `missing` tools cannot be started.
// `beforeRun` runs at the start of every launch.
class LaunchdStandIn final : public platform::ProcessLauncher {
 public:
  struct Launch {
    fs::path program;
    std::vector<std::string> args;
    bool toNullDevice;
    bool operator==(const Launch&) const = default;
  };
  fs::path socket;
  bool daemonStarts = true;
  std::vector<fs::path> missing;
  std::vector<Launch> launches;
  platform::FileHandle listener;
  std::function<void()> beforeRun;

  void listen() {
    listener = platform::createUnixStreamSocket();
    fs::remove(socket);
    if (platform::bindUnixSocket(listener.fd(), socket) ||
        !platform::listenOnSocket(listener.fd(), 5))
      throw std::runtime_error("cannot listen");
  }

  Result run(const fs::path& program, const std::vector<std::string>& args,
             bool toNullDevice) override {
    if (beforeRun) beforeRun();
    // As the platform says it: the program's path, then the system's reason.
    if (std::find(missing.begin(), missing.end(), program) != missing.end())
      return {false, -1, program.string() + ": No such file or directory"};
    launches.push_back({program, args, toNullDevice});
    if (program.filename() == "launchctl" && args.at(0) == "bootstrap" && daemonStarts) listen();
    if (program.filename() == "launchctl" && args.at(0) == "bootout") listener.close();
    return {true, 0, {}};
  }
};

// A file that not even root can remove while this lives; `set` is false where the file
// system or the process cannot make one.
struct ImmutableFile {
  explicit ImmutableFile(const fs::path& file) : path(file) { set = change(true); }
  ~ImmutableFile() {
    if (set) change(false);
  }
  bool change(bool on) const {
#ifdef __linux__
    const platform::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.isOpen() || ::ioctl(fd.fd(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.fd(), FS_IOC_SETFLAGS, &flags) == 0;
#elif defined(__APPLE__)
    return ::chflags(path.c_str(), on ? UF_IMMUTABLE : 0) == 0;
#else
    return false;
#endif
  }
  fs::path path;
  bool set = false;
};

// "" on success, "usage: <text>" for a usage error, otherwise the error's text.
template <class Command>
std::string runCommand(const Command& command, platform::Platform& platform, std::ostream& out,
                       std::ostream& err, platform::FileSystemCalls* files = nullptr) {
  cli::CommandContext ctx{platform, EventLog(platform), out, err};
  ctx.files = files;
  try {
    command.run(ctx);
  } catch (const cli::UsageError& e) {
    return std::string("usage: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

constexpr const char* doneLines = "Done.\n";
constexpr const char* uninstalledLines =
    "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n";

class DaemonCommands : public ::testing::Test {
 protected:
  DaemonCommands() : fake_(laptop({{1200, 7826, 1}, {1200, 7826, 1}}, false)) {
    r_ = dir_.path() / "root";
    fs::create_directories(r_ / "tmp");
    fs::create_directories(r_ / "Library/LaunchDaemons");
    fake_.system.systemRoot = r_;
    fake_.system.home = dir_.path() / "home";
    fake_.system.executable = dir_.path() / "build/orvane";
    writeTextFile(fake_.system.executable, "new build");
    fs::permissions(fake_.system.executable, fs::perms(0755));
    launcher_.socket = r_ / "tmp/orvane.sock";
    fake_.platform.launcher = &launcher_;
  }

  template <class Command>
  std::string run(const Command& command) {
    return runCommand(command, fake_.platform, out_, err_);
  }

  fs::path installed() const { return r_ / "usr/local/bin/orvane"; }
  fs::path plist() const { return r_ / "Library/LaunchDaemons/com.orvane.daemon.plist"; }
  LaunchdStandIn::Launch bootstrap() const {
    return {r_ / "bin/launchctl", {"bootstrap", "system", plist().string()}, false};
  }
  LaunchdStandIn::Launch bootout() const {
    return {r_ / "bin/launchctl", {"bootout", "system/com.orvane.daemon"}, false};
  }

  TempDir dir_ = TempDir::forSockets();
  fs::path r_;
  FakePlatform fake_;
  LaunchdStandIn launcher_;
  std::ostringstream out_, err_;
};

TEST_F(DaemonCommands, WithoutRootBothRefuseAndChangeNothing) {
  fake_.system.uid = 501;
  writeTextFile(installed(), "old build");
  EXPECT_EQ(run(cli::Install{}), "usage: Run with sudo: sudo orvane install");
  EXPECT_EQ(run(cli::Uninstall{}), "usage: Run with sudo: sudo orvane uninstall");
  EXPECT_TRUE(launcher_.launches.empty());
  EXPECT_EQ(fileText(installed()), "old build");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DaemonCommands, InstallCopiesWritesListAndStartsJob) {
  EXPECT_EQ(run(cli::Install{}), "");
  EXPECT_EQ(out_.str(), "Done.\n");
  EXPECT_EQ(err_.str(), "");  // no other install to wait for
  EXPECT_EQ(fileText(plist()), propertyList);
  EXPECT_EQ(cli::launchdPropertyList(), propertyList);
  EXPECT_EQ(fileText(installed()), "new build");
  EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0755));
  // No daemon answered before: no bootout.
  EXPECT_EQ(launcher_.launches, std::vector{bootstrap()});
  EXPECT_EQ(fake_.clock.sleptTotal(), std::chrono::seconds(1));
  // The copy took the name: nothing is left beside it.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(installed().parent_path()))
    entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<fs::path>{installed()});
}

TEST_F(DaemonCommands, InstallOverRunningDaemonBootsItOutFirst) {
  writeTextFile(installed(), "old build");
  launcher_.listen();
  EXPECT_EQ(run(cli::Install{}), "");
  EXPECT_EQ(out_.str(), "Done.\n");
  EXPECT_EQ(fileText(installed()), "new build");
  EXPECT_EQ(launcher_.launches, (std::vector{bootout(), bootstrap()}));
  EXPECT_EQ(fake_.clock.sleptTotal(), std::chrono::milliseconds(1500));
}

TEST_F(DaemonCommands, FailedCopyKeepsInstalledExecutable) {
  writeTextFile(installed(), "old build");
  fake_.system.executable = dir_.path() / "no-such-file";
  const std::string error = run(cli::Install{});
  EXPECT_EQ(error, (dir_.path() / "no-such-file").string() + ": No such file or directory");
  EXPECT_EQ(fileText(installed()), "old build");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(launcher_.launches.empty());
}

TEST_F(DaemonCommands, InstallFromInstalledCopyKeepsIt) {
  writeTextFile(installed(), "installed build");
  fs::permissions(installed(), fs::perms(0755));
  fake_.system.executable = installed();
  EXPECT_EQ(run(cli::Install{}), "");
  EXPECT_EQ(fileText(installed()), "installed build");
}

// Each failure says what failed: the file or folder by its path, or the program that could
// not be started.
TEST_F(DaemonCommands, InstallFailures) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // "@" stands for the system root
    bool launched;      // launchctl was started
  } cases[] = {
      {"the daemon does not start", [&] { launcher_.daemonStarts = false; },
       "usage: Daemon failed to start. Try: sudo launchctl list | grep orvane", true},
      {"the install folder is a file",
       [&] {
         fs::remove_all(r_ / "usr/local/bin");
         writeTextFile(r_ / "usr/local/bin", "");
       },
       "@/usr/local/bin: Not a directory", false},
      {"a folder stands at the installed name", [&] { fs::create_directories(installed()); },
       "@/usr/local/bin/orvane: Is a directory", false},
      {"the LaunchDaemons folder is missing", [&] { fs::remove_all(r_ / "Library/LaunchDaemons"); },
       "@/Library/LaunchDaemons: No such file or directory", false},
      {"a folder stands at the property list's name", [&] { fs::create_directories(plist()); },
       "@/Library/LaunchDaemons/com.orvane.daemon.plist: Is a directory", false},
      {"launchctl is missing", [&] { launcher_.missing = {r_ / "bin/launchctl"}; },
       "@/bin/launchctl: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a system root that install can work in.
    fs::remove_all(r_);
    fs::create_directories(r_ / "tmp");
    fs::create_directories(r_ / "Library/LaunchDaemons");
    launcher_.daemonStarts = true;
    launcher_.missing.clear();
    launcher_.launches.clear();
    launcher_.listener.close();
    out_.str("");
    c.arrange();

    std::string error = c.error;
    if (const auto at = error.find('@'); at != std::string::npos) error.replace(at, 1, r_.string());
    EXPECT_EQ(run(cli::Install{}), error);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(!launcher_.launches.empty(), c.launched);
  }
}

TEST_F(DaemonCommands, UninstallRemovesEverythingButWhatLinksPointAt) {
  const fs::path home = fake_.system.home;
  const fs::path support = home / "Library/Application Support/Orvane";
  const fs::path outside = dir_.path() / "precious.txt";
  writeTextFile(outside, "keep me");
  writeTextFile(installed(), "build");
  writeTextFile(plist(), propertyList);
  writeTextFile(r_ / "tmp/orvane.sock", "");
  writeTextFile(support / "calibration.json", "{}");
  fs::create_symlink(outside, support / "link");
  fs::create_directory_symlink(dir_.path(), support / "dirlink");
  writeTextFile(home / "Library/Logs/Orvane/orvane-2025-01-31.log", "x");
  writeTextFile(r_ / "Applications/Orvane.app/Contents/Info.plist", "x");
  fs::create_directory_symlink(dir_.path() / "build", r_ / "Applications/Orvane.app/Contents/link");
  ASSERT_EQ(fake_.smc.machine().find("F0md")->bytes[0], 1);  // the fans are held

  EXPECT_EQ(run(cli::Uninstall{}), "");
  EXPECT_EQ(out_.str(),
            "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n");
  EXPECT_EQ(launcher_.launches, (std::vector<LaunchdStandIn::Launch>{
                                    {r_ / "usr/bin/killall", {"OrvaneApp"}, false}, bootout()}));
  EXPECT_EQ(fake_.smc.machine().find("F0md")->bytes[0], 0);
  for (const fs::path& p : {installed(), plist(), r_ / "tmp/orvane.sock", support,
                            home / "Library/Logs/Orvane", r_ / "Applications/Orvane.app"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(fileText(outside), "keep me");
  EXPECT_TRUE(fs::exists(dir_.path() / "build/orvane"));
}

// Installs killed during their copy left these beside the installed name.
TEST_F(DaemonCommands, InstallAndUninstallRemoveTheCopiesKilledInstallsLeftAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copies of killed installs are root's";
  const fs::path bin = r_ / "usr/local/bin";
  const fs::path leftovers[] = {bin / ".orvane.0123456789abcdef.tmp",
                                bin / ".orvane.fedcba9876543210.tmp"};
  // Not the tool's: another name, another owner, a link (its target outside kept).
  const fs::path outside = dir_.path() / "precious";
  writeTextFile(outside, "keep me");
  const fs::path others[] = {bin / ".orvane.0123456789abcdef.tmp.keep", bin / ".orvane.tmp",
                             bin / "tool", bin / ".orvane.1111111111111111.tmp",
                             bin / ".orvane.2222222222222222.tmp"};
  writeTextFile(others[0], "x");
  writeTextFile(others[1], "x");
  writeTextFile(others[2], "x");
  writeTextFile(others[3], "a user's");
  ASSERT_EQ(::chown(others[3].c_str(), 501, 20), 0);
  fs::create_symlink(outside, others[4]);
  auto leave = [&] {
    for (const fs::path& p : leftovers) {
      writeTextFile(p, "half a copy");
      ASSERT_TRUE(fs::exists(p));
    }
  };

  leave();
  EXPECT_EQ(run(cli::Install{}), "");
  EXPECT_EQ(out_.str(), "Done.\n");
  EXPECT_EQ(fileText(installed()), "new build");
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;

  leave();
  out_.str("");
  EXPECT_EQ(run(cli::Uninstall{}), "");
  EXPECT_EQ(out_.str(),
            "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(fs::exists(installed()));
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(fileText(outside), "keep me");
}

TEST_F(DaemonCommands, UninstallNamesACopyOfAKilledInstallThatItCouldNotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copies of killed installs are root's";
  const fs::path leftover = r_ / "usr/local/bin/.orvane.0123456789abcdef.tmp";
  writeTextFile(leftover, "half a copy");
  writeTextFile(installed(), "build");
  const ImmutableFile stuck(leftover);
  if (!stuck.set) GTEST_SKIP() << "no file here that root cannot remove";
  EXPECT_EQ(run(cli::Uninstall{}), "Orvane was not fully uninstalled");
  EXPECT_EQ(out_.str(), "Removed: daemon, app, calibration data, logs.\n");
  EXPECT_EQ(err_.str(), "Left " + leftover.string() + " in place: " +
                            std::make_error_code(std::errc::operation_not_permitted).message() +
                            "\n");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(leftover));
}

// An output that notes, at each write, whether the install folder is locked meanwhile.
class LockWatchingOutput final : public std::streambuf {
 public:
  explicit LockWatchingOutput(fs::path folder) : folder_(std::move(folder)) {}
  std::string text;
  bool writtenUnderLock = false;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note();
    text.append(s, std::size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    note();
    if (c != traits_type::eof()) text.push_back(char(c));
    return traits_type::not_eof(c);
  }

 private:
  void note() { writtenUnderLock = writtenUnderLock || flockHeld(folder_); }
  fs::path folder_;
};

// The lock is held for the work on the system alone: an output that takes nothing (a pipe
// nobody reads) must not hold up the next install while the closing lines wait in it.
TEST_F(DaemonCommands, TheClosingLinesArePrintedWithTheInstallFolderFree) {
  const fs::path bin = r_ / "usr/local/bin";
  const struct {
    const char* name;
    bool uninstall;
    std::function<void()> arrange;
    std::string out, err;
  } cases[] = {
      {"install", false, [] {}, doneLines, ""},
      {"uninstall", true, [] {}, uninstalledLines, ""},
      {"uninstall that leaves an item", true,
       [&] { writeTextFile(fake_.system.home / "Library/Application Support", "a file"); },
       "Removed: daemon, binary, app, logs.\n",
       "Left " + (fake_.system.home / "Library/Application Support/Orvane").string() +
           " in place: Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fake_.system.home);
    writeTextFile(installed(), "old build");
    c.arrange();
    LockWatchingOutput out(bin), err(bin);
    std::ostream outStream(&out), errStream(&err);
    const std::string result =
        c.uninstall ? runCommand(cli::Uninstall{}, fake_.platform, outStream, errStream)
                    : runCommand(cli::Install{}, fake_.platform, outStream, errStream);
    EXPECT_EQ(result, c.err.empty() ? "" : "Orvane was not fully uninstalled");
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(err.text, c.err);
    EXPECT_FALSE(out.writtenUnderLock);
    EXPECT_FALSE(err.writtenUnderLock);
  }
}

#ifdef __linux__
// What an uninstall run in a child process printed and returned, with the install folder a
// read-only file system there; `mounted` is false where no such mount can be made.
struct ReadOnlyRun {
  bool mounted = false;
  std::string result, out, err;
};
ReadOnlyRun uninstallOnReadOnlyFolder(const fs::path& folder, platform::Platform& platform) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(pipeFds[0]);
    // A mount of this child's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(2);
    std::ostringstream out, err;
    const std::string result = runCommand(cli::Uninstall{}, platform, out, err);
    const std::string report = result + '\0' + out.str() + '\0' + err.str();
    const bool whole = ::write(pipeFds[1], report.data(), report.size()) == ssize_t(report.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  ReadOnlyRun run;
  run.mounted = true;
  const auto first = report.find('\0'), second = report.find('\0', first + 1);
  run.result = report.substr(0, first);
  run.out = report.substr(first + 1, second - first - 1);
  run.err = report.substr(second + 1);
  return run;
}

// A read-only file system refuses a removal before it looks for the name: what is not
// there counts as removed all the same, and what is there is said to be left.
TEST_F(DaemonCommands, UninstallSaysItLeftOnlyWhatIsThere) {
  const fs::path bin = r_ / "usr/local/bin";
  fs::create_directories(bin);
  const std::string readOnly = std::make_error_code(std::errc::read_only_file_system).message();
  const struct {
    const char* name;
    bool installedBefore;
    std::string result, out, err;
  } cases[] = {
      {"nothing there", false, "", uninstalledLines, ""},
      {"the executable there", true, "Orvane was not fully uninstalled",
       "Removed: daemon, app, calibration data, logs.\n",
       "Left " + installed().string() + " in place: " + readOnly + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(installed());
    if (c.installedBefore) writeTextFile(installed(), "build");
    ASSERT_EQ(fs::exists(installed()), c.installedBefore);
    const ReadOnlyRun run = uninstallOnReadOnlyFolder(bin, fake_.platform);
    if (!run.mounted) GTEST_SKIP() << "no read-only bind mount here";
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(installed()), c.installedBefore);
  }
}
#endif

TEST_F(DaemonCommands, UninstallIgnoresEveryFailure) {
  fake_.smc.setMachine(platform::EmulatedMachine{});  // no fans to reset
  launcher_.missing = {r_ / "usr/bin/killall", r_ / "bin/launchctl"};
  EXPECT_EQ(run(cli::Uninstall{}), "");
  EXPECT_EQ(out_.str(),
            "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n");
}

// Two commands at once: the second starts from inside the first's copy (an install) or its
// first launch (killall, in uninstall), past where the first takes the install folder.
struct Overlap {
  const char* name;
  bool firstUninstalls;
  bool secondUninstalls;
  // What stands at the installed name before: none, or a build installed earlier.
  bool installedBefore;
  // Where the second waits: the install folder, or with none there the nearest folder
  // above it (the system root).
  const char* lockedFolder;
  bool installedAfter;  // the second's build; none after an uninstall
};

void PrintTo(const Overlap& overlap, std::ostream* os) { *os << overlap.name; }

class CommandsAtOnce : public DaemonCommands, public ::testing::WithParamInterface<Overlap> {};

TEST_P(CommandsAtOnce, TheSecondWaitsForTheFirstAndEachEndsAsItWouldAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sweep removes root's copies only";
  if (!waitsForFlock(r_)) GTEST_SKIP() << "no way here to see a thread wait for a lock";
  const Overlap& c = GetParam();
  const fs::path bin = r_ / "usr/local/bin";
  if (c.installedBefore) writeTextFile(installed(), "old build");

  // The second: another process's run on the same system, on a thread of its own; an
  // install is held in its copy until the first has ended.
  FakePlatform other;
  other.system.systemRoot = r_;
  other.system.home = fake_.system.home;
  other.system.executable = dir_.path() / "second/orvane";
  writeTextFile(other.system.executable, "second build");
  fs::permissions(other.system.executable, fs::perms(0755));
  LaunchdStandIn otherLaunchd;
  otherLaunchd.socket = launcher_.socket;
  other.platform.launcher = &otherLaunchd;
  std::atomic<bool> firstEnded = false, secondInCopy = false, secondEnded = false;
  RecordingCalls secondCalls;
  secondCalls.duringWrite = [&] {
    secondInCopy = true;
    EXPECT_TRUE(eventually([&] { return firstEnded.load(); }));
  };
  std::ostringstream secondOut, secondErr;
  std::string secondResult;
  std::thread second;
  auto startSecond = [&] {
    if (second.joinable()) return;
    second = std::thread([&] {
      secondResult =
          c.secondUninstalls
              ? runCommand(cli::Uninstall{}, other.platform, secondOut, secondErr)
              : runCommand(cli::Install{}, other.platform, secondOut, secondErr, &secondCalls);
      secondEnded = true;
    });
    // Until it waits for the first, or has gone past where it should have waited.
    EXPECT_TRUE(eventually(
        [&] { return secondEnded || secondInCopy || *waitsForFlock(r_ / c.lockedFolder); }));
  };

  RecordingCalls firstCalls;
  std::string firstResult;
  if (c.firstUninstalls) {
    launcher_.beforeRun = startSecond;
    firstResult = run(cli::Uninstall{});
  } else {
    firstCalls.duringWrite = startSecond;
    firstResult = runCommand(cli::Install{}, fake_.platform, out_, err_, &firstCalls);
  }
  firstEnded = true;
  ASSERT_TRUE(second.joinable());
  second.join();

  EXPECT_EQ(firstResult, "");
  EXPECT_EQ(out_.str(), c.firstUninstalls ? uninstalledLines : doneLines);
  EXPECT_EQ(secondResult, "");
  EXPECT_EQ(secondOut.str(), c.secondUninstalls ? uninstalledLines : doneLines);
  // Only the second waited, and said so once.
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(secondErr.str(), "Waiting for another orvane install or uninstall to end...\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bin))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names,
            c.installedAfter ? std::vector<std::string>{"orvane"} : std::vector<std::string>{});
  if (c.installedAfter) {
    EXPECT_EQ(fileText(installed()), "second build");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, CommandsAtOnce,
    ::testing::Values(
        Overlap{"InstallDuringAnInstallsCopy", false, false, false, "usr/local/bin", true},
        Overlap{"UninstallDuringAnInstallsCopy", false, true, false, "usr/local/bin", false},
        Overlap{"InstallDuringAnUninstall", true, false, true, "usr/local/bin", true},
        Overlap{"InstallDuringAnUninstallWithNoInstallFolder", true, false, false, "", true}),
    [](const auto& overlap) { return std::string(overlap.param.name); });

}  // namespace
}  // namespace orvane::testing
