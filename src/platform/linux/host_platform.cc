// The host back end: a Linux machine standing in for a Mac. The SMC is emulated, the
// fixed system paths can be moved under ORVANE_SYSTEM_ROOT, the processes come from /proc
// and the rest are the ordinary POSIX calls shared with the macOS back end.
#include <sys/utsname.h>
#include <syslog.h>

#include <fstream>
#include <memory>

#include "platform/emulator/backend_choice.h"
#include "platform/emulator/driven_power_events.h"
#include "platform/emulator/emulated_backend.h"
#include "platform/linux/host_cpu_times.h"
#include "platform/linux/proc_table.h"
#include "platform/linux/software_gpu.h"
#include "platform/platform.h"
#include "platform/posix/mirrored_system_log.h"
#include "platform/posix/posix_launcher.h"
#include "platform/posix/posix_system_info.h"

namespace orvane::platform {
namespace {

// The distribution's name from os-release, else the kernel's name and release.
std::string linuxVersionText() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      auto v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  struct utsname u {};
  if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return {};
}

std::filesystem::path linuxExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

struct HostPlatform {
  const BackendChoice choice = chooseBackend(processEnvironment, /*hasRealSMC=*/false);
  std::unique_ptr<Clock> clock = makeClock(choice);
  // The model is the emulated machine's.
  PosixSystemInfo system{choice.systemRoot, [this] { return emulated.smc().machine().model; },
                         linuxVersionText, linuxExecutablePath};
  std::unique_ptr<HostCpuTimes> cpuTimes =
      choice.simulatedLoad == BackendChoice::SimulatedLoad::process
          ? std::unique_ptr<HostCpuTimes>(std::make_unique<OwnThreadsCpuTimes>())
          : std::make_unique<ProcStatCpuTimes>();
  EmulatedSMCBackend emulated{choice, system, *clock, *cpuTimes};
  ProcTable processes;
  PosixLauncher launcher;
  MirroredSystemLog systemLog{
      [](const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); }};
  // This host has no power notifications of its own; nothing posts to it outside tests.
  DrivenPowerEvents power;
  SoftwareGPU gpu;
  Platform platform{clock.get(), &system,    &emulated.smc(), &processes,
                    &launcher,   &systemLog, &power,          &gpu};
};

}  // namespace

Platform& defaultPlatform() {
  static HostPlatform* host = new HostPlatform();  // lives to the end of the process
  return host->platform;
}

}  // namespace orvane::platform
