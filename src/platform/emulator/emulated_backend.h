#pragma once

#include "platform/emulator/backend_choice.h"
#include "platform/emulator/emulated_smc.h"
#include "platform/emulator/thermal_simulation.h"

namespace orvane::platform {

// The emulated SMC of a back end: the chosen machine file, or the built-in machine with
// its state in "/var/lib/orvane/emulated-smc.json" under the system paths, advanced by
// the thermal simulation on every read. A machine or state file that cannot be used is
// reported on standard error.
class EmulatedSMCBackend {
 public:
  EmulatedSMCBackend(const BackendChoice& choice, SystemInfo& system, Clock& clock,
                     HostCpuTimes& cpuTimes);
  EmulatedSMC& smc() { return smc_; }

 private:
  ThermalSimulation simulation_;
  EmulatedSMC smc_;
};

}  // namespace orvane::platform
