// The macOS back end: the real SMC through IOKit, unless ORVANE_SMC_EMULATOR selects the
// emulated machine (then with its faster clock and system root when asked, like the host
// back end); the process table through sysctl with each process's CPU time from its task
// information, the machine model through sysctl, the version text of the process
// information, the running executable from the loader, the unified system log, IOKit's
// power notifications, the Metal GPU, and the POSIX pieces shared with the host.
#include <memory>

#include "platform/emulator/backend_choice.h"
#include "platform/emulator/emulated_backend.h"
#include "platform/macos/macos_backend.h"
#include "platform/macos_sequences/kernel_power.h"
#include "platform/macos_sequences/kernel_smc.h"
#include "platform/macos_sequences/task_time_table.h"
#include "platform/platform.h"
#include "platform/posix/mirrored_system_log.h"
#include "platform/posix/posix_launcher.h"
#include "platform/posix/posix_system_info.h"

namespace orvane::platform {
namespace {

// The emulated machine's thermal simulation has no CPU counters to read here: it runs as
// on an idle host.
class NoCpuTimes final : public HostCpuTimes {
 public:
  std::optional<CpuTimes> read() override { return std::nullopt; }
};

struct MacPlatform {
  const BackendChoice choice = chooseBackend(processEnvironment, /*hasRealSMC=*/true);
  std::unique_ptr<Clock> clock = makeClock(choice);
  // With the emulator the model is the emulated machine's, as on the host.
  PosixSystemInfo system{
      choice.systemRoot,
      [this] { return emulated ? emulated->smc().machine().model : sysctlMachineModel(); },
      processInfoOSVersion, loaderExecutablePath};
  NoCpuTimes cpuTimes;
  std::unique_ptr<EmulatedSMCBackend> emulated =
      choice.emulated() ? std::make_unique<EmulatedSMCBackend>(choice, system, *clock, cpuTimes)
                        : nullptr;
  std::unique_ptr<SMCService> realSMC =
      choice.emulated() ? nullptr : std::make_unique<KernelSMCService>(makeIOKitSMCCalls());
  TaskTimeProcessTable processes{makeSysctlTaskTimeCalls()};
  PosixLauncher launcher;
  MirroredSystemLog systemLog{writeUnifiedLog};
  // Power notifications and the GPU are the machine's own, with the emulator too: neither
  // reaches the fans.
  KernelPowerEvents power{makeIOKitPowerCalls()};
  std::unique_ptr<GPUDevices> gpu = makeMetalDevices();
  Platform platform{clock.get(), &system,   emulated ? &emulated->smc() : realSMC.get(),
                    &processes,  &launcher, &systemLog,
                    &power,      gpu.get()};
};

}  // namespace

Platform& defaultPlatform() {
  static MacPlatform* mac = new MacPlatform();  // lives to the end of the process
  return mac->platform;
}

}  // namespace orvane::platform
