#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/emulated_smc.h"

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
// whose `simulate` is false is left alone. Not thread-safe: the emulator calls it under
// its lock.
class ThermalSimulation {
 public:
  ThermalSimulation(Clock& clock, HostCpuTimes& cpu);

  // Advances `machine` to now. Returns true when the machine should be stored (it
  // changed, and at least a second passed since the last such answer).
  bool advance(EmulatedMachine& machine);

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
