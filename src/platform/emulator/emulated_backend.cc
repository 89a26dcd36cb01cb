/*
 * Wires the thermal simulation into the emulated SMC. The constructor picks the machine file from
 * the choice, sends reports about unusable files to standard error, and then installs the read
 * hook.
 */
#include "platform/emulator/emulated_backend.h"

#include <iostream>

namespace orvane::platform {

EmulatedSMCBackend::EmulatedSMCBackend(const BackendChoice& choice, SystemInfo& system,
                                       Clock& clock, HostCpuTimes& cpuTimes)
    : simulation_(clock, cpuTimes),
      smc_(EmulatedSMC::Options{choice.smc == BackendChoice::SMC::machineFile
                                    ? choice.machineFile
                                    : std::filesystem::path(),
                                system.systemPath("/var/lib/orvane/emulated-smc.json"), &system,
                                [](const std::string& problem) {
                                  std::cerr << "orvane: emulated SMC: " << problem << '\n';
                                }}) {
  // simulation_ is declared before smc_, so it is built first, and the captured this already has a
  // live simulation when the hook is installed.
  smc_.setOnRead([this](EmulatedMachine& m) { return simulation_.advance(m); },
                 ThermalSimulation::mergeOwned);
}

}  // namespace orvane::platform
