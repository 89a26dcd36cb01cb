// `orvane install`, the daemon it starts and `orvane uninstall`, as root in a temporary
// system root whose launchctl and killall are stand-in scripts: "bootstrap" starts the
// installed `orvane daemon`, "bootout" ends it. The platform clock runs ten times faster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.h"
#include "core/daemon_client.h"
#include "core/orvane_daemon.h"
#include "daemon_test_support.h"
#include "platform/posix/folder_lock.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Puts a sh shebang in front of `text` and makes the file executable (0755), so a command under
// test can run it as a tool in the temporary system root.
void writeScript(const fs::path& path, const std::string& text) {
  writeTextFile(path, "#!/bin/sh\n" + text);
  fs::permissions(path, fs::perms(0755));
}

// A process the test started; killed when the test ends with it still running.
struct ChildProcess {
  // -1 once the process has been reaped, or when there is none; the destructor then leaves it
  // alone.
  int pid = -1;
  ~ChildProcess() {
    // kill also succeeds on an exited but unreaped child, so the waitpid reaps it whether it was
    // still running or had already ended.
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
  // Its exit status, or 128 + the signal that ended it; none when it still runs after a
  // minute.
  std::optional<int> exitStatus() {
    int status = 0;
    // Polls with WNOHANG so a hung child cannot block the test; `status` is filled only on the
    // poll that reaps it.
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return std::nullopt;
    // The pid is spent once reaped: clearing it keeps the destructor from signalling a process
    // that later gets the same number.
    pid = -1;
    // A child ended by SIGKILL (9) reports 128 + 9 = 137, as a shell would.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A pipe whose buffer is full and that nobody reads: a blocking write to it never returns.
struct FullPipe {
  // fds[0] is the read end, fds[1] the write end, as pipe() returns them.
  int fds[2] = {-1, -1};
  FullPipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Close-on-exec keeps both ends out of the processes the test starts under their own numbers,
    // so the read end stays in this process, which never reads it.
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // One byte at a time, so every byte the buffer can take goes in before the first write fails.
    while (::write(fds[1], "x", 1) == 1) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // handed on blocking, as a shell's pipe is
  }
  ~FullPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int writeEnd() const { return fds[1]; }
};

// Each test gets a temporary system root with scripted launchctl and killall, a two-fan emulated
// laptop, the environment the child `orvane` runs in, and a client platform aimed at the same
// root.
class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the temporary directory to other users, which the unprivileged runs need to reach the
    // paths beneath it.
    fs::permissions(dir_.path(), fs::perms(0755));
    root_ = dir_.path() / "root";
    // tmp holds the daemon's socket, Library/LaunchDaemons the property list, bin and usr/bin the
    // scripted tools.
    for (const char* d : {"tmp", "Library/LaunchDaemons", "bin", "usr/bin"})
      fs::create_directories(root_ / d);
    const fs::path machine = dir_.path() / "machine.json";
    writeTextFile(machine, platform::machineFileText(laptop({{}, {}}, /*ftst=*/false)));
    const std::string d = dir_.path().string(), r = root_.string();
    // Records its arguments and writes "No matching processes" to standard error, which the
    // uninstall test expects to find in the command's own standard error.
    writeScript(root_ / "usr/bin/killall",
                "echo \"$@\" >> '" + d + "/killall.args'\necho 'No matching processes' >&2\n");
    // bootstrap starts the installed binary as a background daemon, records its pid in daemon.pid
    // and waits up to 200 × 0.05 s = 10 s for the socket to appear; bootout kills the recorded pid
    // and removes the file.
    writeScript(root_ / "bin/launchctl", "echo \"$@\" >> '" + d +
                                             "/launchctl.args'\n"
                                             "case \"$1\" in\n"
                                             "bootstrap)\n"
                                             "  '" +
                                             r + "/usr/local/bin/orvane' daemon >>'" + d +
                                             "/daemon.log' 2>&1 </dev/null &\n"
                                             "  echo $! > '" +
                                             d +
                                             "/daemon.pid'\n"
                                             "  i=0; while [ ! -S '" +
                                             r +
                                             "/tmp/orvane.sock' ] && [ $i -lt 200 ]; do\n"
                                             "    sleep 0.05; i=$((i+1)); done ;;\n"
                                             "bootout)\n"
                                             "  [ -f '" +
                                             d + "/daemon.pid' ] && kill \"$(cat '" + d +
                                             "/daemon.pid')\"\n"
                                             "  rm -f '" +
                                             d +
                                             "/daemon.pid' ;;\n"
                                             "esac\n");
    // The same machine file serves every process, so a later `orvane` sees the fan state an
    // earlier one left.
    env_ = {{"ORVANE_SMC_EMULATOR", machine.string()},
            {"HOME", (dir_.path() / "home").string()},
            {"ORVANE_SYSTEM_ROOT", r},
            {"ORVANE_CLOCK_SPEED", "10"}};
    // The test's own client looks in the same root for the socket, as the same user.
    client_.system.systemRoot = root_;
    client_.system.uid = ::geteuid();
  }

  void TearDown() override {
    // The daemon is a child of the launchctl script, not of the test, so it is only killed here,
    // not reaped.
    if (auto pid = daemonPid()) ::kill(pid, SIGKILL);
  }

  int daemonPid() {
    std::string text = readTextFile(dir_.path() / "daemon.pid");
    // 0 stands for no daemon; stoi ignores the trailing newline that `echo $!` writes.
    return text.empty() ? 0 : std::stoi(text);
  }

  std::vector<std::string> fanModes(DaemonClient& c) {
    std::vector<std::string> modes;
    // One status request, its fans' modes in the order the reply lists them.
    const nlohmann::json status = nlohmann::json::parse(c.send("status"));
    for (const auto& fan : status["fans"]) modes.push_back(fan["mode"]);
    return modes;
  }

  // One request to the daemon `pid`, its reply or "failed: " and the client's error. A
  // daemon that gives no reply within 30 s is killed, so that the waiting read ends.
  std::string exchange(int pid, const std::string& request) {
    // The request runs on its own thread so that this one can time out; a client exception becomes
    // text so that callers compare plain strings.
    auto reply = std::async(std::launch::async, [&]() -> std::string {
      try {
        return DaemonClient(client_.platform).send(request);
      } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
      }
    });
    // Killing the daemon closes its end of the connection, which ends the blocked read, so get()
    // below returns rather than hanging the test.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ::kill(pid, SIGKILL);
    return reply.get();
  }

  TempDir dir_ = TempDir::forSockets();
  fs::path root_;
  std::map<std::string, std::string> env_;
  FakePlatform client_;
};

TEST_F(DaemonEndToEnd, InstallServeWatchdogTerminateUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";

  ProcessResult install = runOrvane({"install"}, env_);
  ASSERT_EQ(install.exitStatus, 0) << install.err;
  EXPECT_EQ(install.out, "Done.\n");
  const fs::path plist = root_ / "Library/LaunchDaemons/com.orvane.daemon.plist";
  // The property list must match the text the CLI generates, and the installed binary must be a
  // byte-for-byte copy of the one under test.
  EXPECT_EQ(readTextFile(plist), cli::launchdPropertyList());
  EXPECT_EQ(readTextFile(root_ / "usr/local/bin/orvane"), readTextFile(ORVANE_EXE));
  EXPECT_EQ(readTextFile(dir_.path() / "launchctl.args"),
            "bootstrap system " + plist.string() + "\n");
  // Non-zero only if the bootstrap branch of the launchctl script ran and started the daemon.
  ASSERT_NE(daemonPid(), 0);

  DaemonClient c(client_.platform);
  const std::string status = c.send("status");
  // The reply is expected on one line with no spaces, i.e. compact JSON.
  EXPECT_EQ(status.find_first_of(" \n"), std::string::npos) << status;
  EXPECT_EQ(nlohmann::json::parse(status)["fans"].size(), 2u);

  // "max", then silence: the fans come back. (The 15-20 s window itself is held by the
  // watchdog's tests on a simulated clock; here it is only reported, since scheduling
  // delays are magnified by the faster clock.)
  EXPECT_EQ(c.send("max"), "ok");
  EXPECT_EQ(fanModes(c), (std::vector<std::string>{"manual", "manual"}));
  const auto sent = std::chrono::steady_clock::now();
  // No heartbeat follows "max", so the watchdog must hand both fans back to automatic control.
  EXPECT_TRUE(eventually([&] { return fanModes(c) == std::vector<std::string>{"auto", "auto"}; }));
  // The daemon's clock runs ten times faster, so wall time is scaled by 10: 1.8 s of waiting is
  // reported as 18 daemon seconds.
  const double daemonSeconds =
      10 * std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  RecordProperty("watchdogDaemonSeconds", std::to_string(daemonSeconds));
  EXPECT_NE(readTextFile(dir_.path() / "daemon.log")
                .find("Orvane daemon: heartbeat timeout \u2014 resetting fans to auto"),
            std::string::npos);

  // Stopped directly rather than through bootout; the pid file is removed afterwards so the
  // uninstall's bootout and TearDown signal no pid that may since have been reused.
  ASSERT_EQ(::kill(daemonPid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !OrvaneDaemon::isRunning(client_.platform); }));
  fs::remove(dir_.path() / "daemon.pid");

  const fs::path home = dir_.path() / "home";
  // Calibration data, a log and an app bundle are laid down so the uninstall has something of each
  // kind to remove.
  writeTextFile(home / "Library/Application Support/Orvane/calibration.json", "{}");
  writeTextFile(home / "Library/Logs/Orvane/orvane-2025-01-31.log", "x");
  writeTextFile(root_ / "Applications/Orvane.app/Contents/Info.plist", "x");
  ProcessResult uninstall = runOrvane({"uninstall"}, env_);
  EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out,
            "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n");
  EXPECT_NE(uninstall.err.find("No matching processes"), std::string::npos);
  EXPECT_EQ(readTextFile(dir_.path() / "killall.args"), "OrvaneApp\n");
  // symlink_status also catches a dangling symbolic link left in place of the removed path.
  for (const fs::path& p : {plist, root_ / "usr/local/bin/orvane", root_ / "tmp/orvane.sock",
                            home / "Library/Application Support/Orvane",
                            home / "Library/Logs/Orvane", root_ / "Applications/Orvane.app"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
}

// An install killed while it holds the install folder (in a bootstrap that never ends)
// keeps no later install or uninstall out, though the launchctl it started lives on.
TEST_F(DaemonEndToEnd, AnInstallKilledMidwayKeepsNobodyOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  const fs::path held = dir_.path() / "held.pid";
  const fs::path realLaunchctl = root_ / "bin/launchctl.real";
  // The scripted launchctl moves aside and a wrapper takes its name; the wrapper hands every call
  // but the first bootstrap to it.
  fs::rename(root_ / "bin/launchctl", realLaunchctl);
  // The first bootstrap writes its pid to held.pid and execs sleep in that same process, so the
  // pid stays valid and the install hangs inside bootstrap; once held.pid exists, later bootstraps
  // go through.
  writeScript(root_ / "bin/launchctl", "if [ \"$1\" = bootstrap ] && [ ! -e '" + held.string() +
                                           "' ]; then\n  echo $$ > '" + held.string() +
                                           "'\n  exec sleep 600\nfi\nexec '" +
                                           realLaunchctl.string() + "' \"$@\"\n");
  const int out =
      ::open((dir_.path() / "killed.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ChildProcess install{startOrvane({"install"}, env_, STDIN_FILENO, out, out)};
  ::close(out);
  // Waits for the newline so the pid is read only once it is fully written.
  ASSERT_TRUE(eventually([&] { return readTextFile(held).ends_with("\n"); }));
  ChildProcess launchctl{std::stoi(readTextFile(held))};
  const fs::path folders[] = {root_ / "usr", root_ / "usr/local", root_ / "usr/local/bin"};
  // While the install is stuck in bootstrap, it holds the folder locks on usr, usr/local and
  // usr/local/bin.
  for (const fs::path& f : folders) EXPECT_TRUE(flockHeld(f)) << f;

  ASSERT_EQ(::kill(install.pid, SIGKILL), 0);
  EXPECT_EQ(install.exitStatus(), 128 + SIGKILL);
  // The sleeping launchctl outlives the killed install, yet the locks are free below: they went
  // with the install's process.
  EXPECT_EQ(::kill(launchctl.pid, 0), 0);
  for (const fs::path& f : folders) EXPECT_FALSE(flockHeld(f)) << f;

  const ProcessResult again = runOrvane({"install"}, env_);
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, "Done.\n");
  EXPECT_EQ(readTextFile(root_ / "usr/local/bin/orvane"), readTextFile(ORVANE_EXE));
  const ProcessResult uninstall = runOrvane({"uninstall"}, env_);
  EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out,
            "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n");
  // The uninstall must leave nothing behind in the binary folder, not even a lock file.
  EXPECT_TRUE(fs::is_empty(root_ / "usr/local/bin"));
}

// A second install or uninstall says that it waits as a notice that a standard error
// taking nothing (a full pipe nobody reads) drops: it does its work once the folder is free.
TEST_F(DaemonEndToEnd, AWaitersNoticeNeverHoldsItsCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  const fs::path folder = root_ / "usr/local/bin";
  // Without a way to see a process blocked on the lock, the waiter could not be shown to be
  // waiting.
  if (!waitsForFlock(folder)) GTEST_SKIP() << "no way here to see a process wait for a lock";
  // A killall that says nothing, so that only the notice meets standard error.
  writeScript(root_ / "usr/bin/killall",
              "echo \"$@\" >> '" + dir_.path().string() + "/killall.args'\n");
  // The notice the waiter prints before it blocks on the folder.
  const std::string notice = "Waiting for another orvane install or uninstall to end...\n";
  const fs::path errFile = dir_.path() / "waiter.err";
  const struct {
    const char* command;
    bool fullPipe;  // standard error a full pipe nobody reads, or a file
    const char* out;
  } cases[] = {
      {"install", true, "Done.\n"},
      {"uninstall", true,
       "Orvane fully uninstalled.\nRemoved: daemon, binary, app, calibration data, logs.\n"},
      {"install", false, "Done.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.fullPipe ? " 2>full pipe" : " 2>file"));
    // This process takes the folder lock first; the optional lets reset() release it mid-loop.
    std::optional<platform::FolderLock> first(std::in_place, folder, /*make=*/true);
    FullPipe pipe;
    const fs::path outFile = dir_.path() / "waiter.out";
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A full pipe would block any write of the notice; a file lets the test read it back.
    const int err = c.fullPipe
                        ? pipe.writeEnd()
                        : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    ChildProcess waiter{startOrvane({c.command}, env_, STDIN_FILENO, out, err)};
    ::close(out);
    // Only the file is closed here; the pipe's write end belongs to `pipe`, whose destructor
    // closes it.
    if (!c.fullPipe) ::close(err);
    ASSERT_TRUE(eventually([&] { return *waitsForFlock(folder, waiter.pid); }))
        << "the waiter waits for the folder, its notice behind it";
    // The notice comes before the wait, so it is already in the file while the waiter is blocked.
    if (!c.fullPipe) {
      EXPECT_EQ(readTextFile(errFile), notice);
    }
    // With the lock released, the waiter can finish; exit 0 shows that a notice written into the
    // full pipe held nothing up.
    first.reset();
    EXPECT_EQ(waiter.exitStatus(), 0);
    EXPECT_EQ(readTextFile(outFile), c.out);
    if (!c.fullPipe) {
      EXPECT_EQ(readTextFile(errFile), notice) << "said once";
    }
  }
}

// launchd stops the job with SIGTERM (`bootout`, shutdown); a daemon run by hand is also
// stopped with Ctrl-C or a hang-up.
TEST_F(DaemonEndToEnd, StopSignalsAfterSetHandTheFansBackAndRemoveTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  const fs::path socket = root_ / "tmp/orvane.sock";
  auto daemonEnv = env_;
  // Without the faster clock, the watchdog's window is real seconds, far longer than this test
  // waits before signalling.
  daemonEnv.erase("ORVANE_CLOCK_SPEED");  // real time: no watchdog reset before the signal
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    const fs::path output = dir_.path() / "daemon-by-hand.log";
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int pid = startOrvane({"daemon"}, daemonEnv, STDIN_FILENO, fd, fd);
    ::close(fd);
    // Kills and reaps the daemon if an assertion returns from the test early; its pid is cleared
    // once the daemon has been reaped normally.
    struct Reaper {
      int pid;
      ~Reaper() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reaper{pid};
    DaemonClient c(client_.platform);
    ASSERT_TRUE(eventually([&] { return OrvaneDaemon::isRunning(client_.platform); }));
    EXPECT_EQ(c.send("set 3000"), "ok");
    ASSERT_EQ(fanModes(c), (std::vector<std::string>{"manual", "manual"}));

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Already reaped by the waitpid above, so the reaper must not signal that pid again.
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A clean stop removes the socket file, not just closes it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_NE(readTextFile(output).find("Orvane daemon: stopping \u2014 fans reset to auto\n"),
              std::string::npos)
        << readTextFile(output);
    // A fresh `orvane status` reads the machine file, showing the fans were handed back before the
    // daemon exited.
    auto modes = runOrvane({"status"}, env_);
    ASSERT_EQ(modes.exitStatus, 0) << modes.err;
    const auto doc = nlohmann::json::parse(modes.out);
    ASSERT_EQ(doc["fans"].size(), 2u);
    for (const auto& fan : doc["fans"]) EXPECT_EQ(fan["mode"], "auto");
  }
}

// The daemon's copies of its log lines on standard error go to a pipe nobody reads.
TEST_F(DaemonEndToEnd, StandardErrorAFullPipeHoldsUpNoRequestAndNoStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "fan writes need root";
  auto daemonEnv = env_;
  daemonEnv.erase("ORVANE_CLOCK_SPEED");  // real time: no watchdog reset before the signal
  FullPipe err;
  // Both output streams go to the same full pipe, so every log line the daemon copies there meets
  // a full buffer.
  ChildProcess daemon{
      startOrvane({"daemon"}, daemonEnv, STDIN_FILENO, err.writeEnd(), err.writeEnd())};
  ASSERT_TRUE(eventually([&] { return OrvaneDaemon::isRunning(client_.platform); }));
  ASSERT_EQ(exchange(daemon.pid, "set 3000"), "ok");
  // Several heartbeats, each through the 30 s guard of `exchange`, show that requests keep being
  // answered.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(daemon.pid, "heartbeat"), "ok");
  ASSERT_EQ(nlohmann::json::parse(exchange(daemon.pid, "status"))["fans"][1]["mode"], "manual");

  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.exitStatus(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tmp/orvane.sock")));
  auto status = runOrvane({"status"}, env_);
  ASSERT_EQ(status.exitStatus, 0) << status.err;
  const auto doc = nlohmann::json::parse(status.out);
  for (const auto& fan : doc.at("fans")) EXPECT_EQ(fan["mode"], "auto");
}

TEST_F(DaemonEndToEnd, SecondDaemonOnTheSocketIsRefusedAndTheFirstServesOn) {
  const fs::path socket = root_ / "tmp/orvane.sock";
  const int out =
      ::open((dir_.path() / "daemons.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // This test needs no root: only the socket's first listener is exercised, not fan writes.
  ChildProcess first{startOrvane({"daemon"}, env_, STDIN_FILENO, out, out)};
  ASSERT_TRUE(eventually([&] { return OrvaneDaemon::isRunning(client_.platform); }));
  const fs::path secondErr = dir_.path() / "second.err";
  const int err = ::open(secondErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The second daemon's standard error goes to a file of its own so its refusal message can be
  // read alone.
  ChildProcess second{startOrvane({"daemon"}, env_, STDIN_FILENO, out, err)};
  ::close(out);
  ::close(err);
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_EQ(readTextFile(secondErr),
            "Error: Another Orvane daemon is already listening on " + socket.string() + "\n");
  // The refused start must leave the first daemon's socket working.
  EXPECT_EQ(exchange(first.pid, "heartbeat"), "ok");

  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(first.exitStatus(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(DaemonEndToEnd, WithoutRootBothRefuse) {
  if (!canDropPrivileges()) GTEST_SKIP() << "cannot drop privileges here";
  writeTextFile(root_ / "usr/local/bin/orvane", "old");
  for (const std::string command : {"install", "uninstall"}) {
    TempDir scratch;
    // A working directory the unprivileged user can enter and write to.
    fs::permissions(scratch.path(), fs::perms::all);
    ProcessResult r = runOrvaneUnprivileged({command}, env_, scratch.path());
    // 64 is the exit status both commands give when run without root.
    EXPECT_EQ(r.exitStatus, 64) << command;
    EXPECT_TRUE(r.err.starts_with("Error: Run with sudo: sudo orvane " + command + "\n")) << r.err;
  }
  // The old binary is untouched, no property list was written, and neither tool script ran, so
  // neither command got past its privilege check.
  EXPECT_EQ(readTextFile(root_ / "usr/local/bin/orvane"), "old");
  EXPECT_FALSE(fs::exists(root_ / "Library/LaunchDaemons/com.orvane.daemon.plist"));
  EXPECT_FALSE(fs::exists(dir_.path() / "launchctl.args"));
  EXPECT_FALSE(fs::exists(dir_.path() / "killall.args"));
}

}  // namespace
}  // namespace orvane::testing
