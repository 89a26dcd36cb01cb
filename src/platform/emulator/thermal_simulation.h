#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/emulator/emulated_smc.h"

namespace orvane::platform {

// Cumulative CPU time of the whole host, in any unit: the load between two readings is
// the busy share of the total time that passed.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Reads the host's CPU time counters. Thread-safe.
class HostCpuTimes {
 public:
  virtual ~HostCpuTimes() = default;
  // The counters now, or nullopt when they cannot be read.
  virtual std::optional<CpuTimes> read() = 0;
};

// Makes an emulated machine behave like a laptop: the CPU temperature rises with the
// host's CPU load and falls with fan speed (time constant about 30 s); GPU and other
// sensors follow the CPU; each fan's actual speed follows its target within a few
// seconds; fans whose mode is not manual are driven by a simple system controller that
// sets their target.
//
// Design points at steady state: idle with fans at minimum, CPU peak near 40 °C; full
// host load at minimum fans near 90 °C, at maximum fans near 62 °C.
//
// Nothing runs in the background: the machine is advanced to the present whenever it is
// read (EmulatedSMC::setOnRead), from the moment of its last advance, which the machine
// carries (EmulatedMachine::simulation) together with the CPU counters of that moment, so
// a later process (another command) carries on where the last one stopped. A machine
// whose `simulate` is false is left alone. The machine's time is the platform clock's;
// when it lies ahead of this process's clock (another process's clock ran faster), the
// simulation carries on from now. Not thread-safe: the emulator calls it under
// its lock.
class ThermalSimulation {
 public:
  ThermalSimulation(Clock& clock, HostCpuTimes& cpu);

  // Advances `machine` to now. Returns true when the machine should be stored (it
  // changed, and at least a second passed since the last such answer).
  bool advance(EmulatedMachine& machine);

  // Copies what the simulation owns from `simulated` (a machine it advanced) into `current`
  // (the same machine as its file holds it now, perhaps changed by another process): every
  // temperature, each fan's actual speed, the target of each fan the system controller
  // drives (in neither machine under manual control) and the simulation's mark. Targets
  // and modes written by others, and every other key, stay as `current` has them.
  static void mergeOwned(const EmulatedMachine& simulated, EmulatedMachine& current);

  // The CPU peak the machine settles at for a host load (0 to 1) and an airflow (mean
  // fan speed as a fraction of maximum).
  static double steadyTemperature(double load, double airflow);
  // The target the system controller gives a fan at a CPU peak.
  static float automaticTarget(float cpuPeak, float minRPM, float maxRPM);

 private:
  Clock& clock_;
  HostCpuTimes& cpu_;
  std::optional<double> lastStore_;
};

}  // namespace orvane::platform
