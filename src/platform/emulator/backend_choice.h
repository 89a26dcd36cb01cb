#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace orvane::platform {

// What the environment asks of a back end.
//
// ORVANE_SMC_EMULATOR selects the emulated SMC: naming a file, that machine file; set but
// empty, the built-in machine. Unset, a back end with a real SMC (macOS) uses it, and the
// host back end the built-in machine. Any setting of the variable therefore keeps a run
// away from real fans, which is what lets the test suite run on a Mac.
//
// The emulated machine brings its surroundings with it: only with an emulated SMC do
// ORVANE_CLOCK_SPEED=<factor> (a platform clock that many times faster: a number from 1,
// real time, to `maxClockSpeed`) and ORVANE_SYSTEM_ROOT=<dir> (the fixed system paths under
// a directory) apply. Real fans always run on real time and the real paths.
// ORVANE_SIMULATED_LOAD=process makes the emulated machine heat from this process's own
// load instead of the whole host's, so a run is not shaken by what else the host runs.
struct BackendChoice {
  enum class SMC { real, builtInMachine, machineFile };
  SMC smc = SMC::real;
  std::filesystem::path machineFile;  // for SMC::machineFile
  double clockSpeed = 1.0;            // above 1: a faster clock
  std::filesystem::path systemRoot;   // empty: the fixed paths as they stand
  // Where the thermal simulation takes its load from.
  enum class SimulatedLoad { host, process };
  SimulatedLoad simulatedLoad = SimulatedLoad::host;

  bool emulated() const { return smc != SMC::real; }
};

// Looks up an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The fastest clock ORVANE_CLOCK_SPEED may ask for. Its time stays within the clock's range
// for more than a week of real time.
inline constexpr double maxClockSpeed = 10000;

// Throws std::invalid_argument, naming the variable and its range, for an ORVANE_CLOCK_SPEED
// that is set (and not empty) but no number in that range.
BackendChoice chooseBackend(const EnvironmentLookup& environment, bool hasRealSMC);
// The process's own environment.
std::optional<std::string> processEnvironment(const char* name);

// The platform clock the choice asks for.
std::unique_ptr<Clock> makeClock(const BackendChoice& choice);
// A fixed absolute path of the system under `root` (as it stands when `root` is empty).
std::filesystem::path underSystemRoot(const std::filesystem::path& root,
                                      const std::filesystem::path& absolute);

}  // namespace orvane::platform
