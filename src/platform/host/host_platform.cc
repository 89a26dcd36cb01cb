// The host back end: a Linux machine standing in for a Mac. The SMC is emulated, the
// fixed system paths can be moved under ORVANE_SYSTEM_ROOT, and the rest are the
// ordinary POSIX calls.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/emulated_smc.h"
#include "platform/host/host_cpu_times.h"
#include "platform/host/proc_table.h"
#include "platform/platform.h"
#include "platform/thermal_simulation.h"

// Passed to posix_spawn so that a child inherits this process's environment.
extern char** environ;

namespace orvane::platform {
namespace {

// A variable that is set but empty comes back empty, and callers treat empty as unset.
std::string envOr(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

class HostSystemInfo final : public SystemInfo {
 public:
  void setSMC(EmulatedSMC* smc) { smc_ = smc; }

  // Empty until setSMC has been called.
  std::string machineModel() override { return smc_ ? smc_->machine().model : std::string(); }

  std::string osVersion() override {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        auto v = line.substr(12);
        // One pair of surrounding double quotes is stripped, so PRETTY_NAME="Example 1" gives
        // Example 1.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    }
    struct utsname u {};
    // Without a PRETTY_NAME line this falls back to the kernel name and release, and to empty when
    // uname fails.
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return {};
  }

  std::filesystem::path homeDirectory() override {
    if (auto home = envOr("HOME"); !home.empty()) return home;
    if (auto* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
  }

  unsigned effectiveUid() override { return ::geteuid(); }

  int activeProcessorCount() override {
    auto n = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when it cannot tell; the count is then 1.
    return n ? int(n) : 1;
  }

  std::filesystem::path systemPath(const std::filesystem::path& absolute) override {
    auto root = envOr("ORVANE_SYSTEM_ROOT");
    if (root.empty()) return absolute;
    // relative_path drops the leading slash, so with root /tmp/r the path /var/lib/x becomes
    // /tmp/r/var/lib/x; joining the absolute path itself would discard the root.
    return std::filesystem::path(root) / absolute.relative_path();
  }

 private:
  EmulatedSMC* smc_ = nullptr;
};

class PosixLauncher final : public ProcessLauncher {
 public:
  Result run(const std::filesystem::path& program, const std::vector<std::string>& args,
             bool toNullDevice) override {
    std::vector<std::string> argvText;
    // argv[0] is only the file name, while the full program path is what gets spawned, because
    // posix_spawn does not search PATH.
    argvText.push_back(program.filename().string());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (toNullDevice) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    // When the spawn fails, `started` stays false and `error` holds the text for the returned
    // code.
    if (rc != 0) {
      result.error = std::strerror(rc);
      return result;
    }
    result.started = true;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 reports 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

class HostSystemLog final : public SystemLog {
 public:
  void write(const std::string& line) override {
    // The lock keeps lines written by different threads from interleaving on stderr.
    std::lock_guard lock(mu_);
    ::syslog(LOG_NOTICE, "%s", line.c_str());
    std::cerr << line << '\n';
  }

 private:
  std::mutex mu_;
};

// ORVANE_CLOCK_SPEED=<factor> runs the platform clock that much faster (a finite number
// above 1); anything else leaves time real.
std::unique_ptr<Clock> makeClock() {
  const std::string text = envOr("ORVANE_CLOCK_SPEED");
  if (!text.empty()) {
    char* end = nullptr;
    const double factor = std::strtod(text.c_str(), &end);
    // "2.5" gives a FastClock; "2x", "1" or "inf" leave the clock real.
    if (end && *end == '\0' && std::isfinite(factor) && factor > 1.0)
      return std::make_unique<FastClock>(factor);
  }
  return std::make_unique<RealClock>();
}

// Members are built in declaration order: `clock` refers to ownClock, `simulation` needs both,
// `smc` uses `system` in its options, and `platform` comes last because it takes pointers to the
// others.
struct HostPlatform {
  std::unique_ptr<Clock> ownClock = makeClock();
  Clock& clock = *ownClock;
  HostSystemInfo system;
  ProcStatCpuTimes cpuTimes;
  ThermalSimulation simulation{clock, cpuTimes};
  EmulatedSMC smc;
  ProcTable processes;
  PosixLauncher launcher;
  HostSystemLog systemLog;
  Platform platform;

  HostPlatform()
      : smc(EmulatedSMC::Options{envOr("ORVANE_SMC_EMULATOR"),
                                 system.systemPath("/var/lib/orvane/emulated-smc.json"), &system,
                                 [](const std::string& problem) {
                                   std::cerr << "orvane: emulated SMC: " << problem << '\n';
                                 }}),
        platform{ownClock.get(), &system, &smc, &processes, &launcher, &systemLog} {
    system.setSMC(&smc);
    // Every read of the SMC advances the emulated machine through the simulation, whose answer
    // tells whether to store it; mergeOwned is passed along with it.
    smc.setOnRead([this](EmulatedMachine& m) { return simulation.advance(m); },
                  ThermalSimulation::mergeOwned);
  }
};

}  // namespace

Platform& defaultPlatform() {
  // A function-local static is initialized once, even when several threads make the first call.
  static HostPlatform* host = new HostPlatform();  // lives to the end of the process
  return host->platform;
}

}  // namespace orvane::platform
