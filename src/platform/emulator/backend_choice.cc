/*
 * Turns environment variables into a back-end choice, builds the clock that choice asks for and
 * places fixed system paths under an optional root.
 */
#include "platform/emulator/backend_choice.h"

#include <cstdlib>
#include <stdexcept>

namespace orvane::platform {

BackendChoice chooseBackend(const EnvironmentLookup& environment, bool hasRealSMC) {
  BackendChoice choice;
  // A non-empty value names a machine file. Set but empty, or unset where no real SMC exists,
  // gives the built-in machine. Otherwise the real SMC stays, and the remaining variables are
  // never read.
  const auto emulator = environment("ORVANE_SMC_EMULATOR");
  if (emulator && !emulator->empty()) {
    choice.smc = BackendChoice::SMC::machineFile;
    choice.machineFile = *emulator;
  } else if (emulator || !hasRealSMC) {
    choice.smc = BackendChoice::SMC::builtInMachine;
  }
  if (!choice.emulated()) return choice;

  if (const auto speed = environment("ORVANE_CLOCK_SPEED"); speed && !speed->empty()) {
    char* end = nullptr;
    // strtod must consume the whole text, and the negated range test also rejects NaN because
    // every comparison with NaN is false. For example, "10x" stops at 'x', and "inf" parses but
    // fails the upper bound.
    const double factor = std::strtod(speed->c_str(), &end);
    // Beyond the bound the clock's nanoseconds would overflow within days, and far beyond
    // it at once; below 1 it would not be faster.
    if (end == speed->c_str() || *end != '\0' || !(factor >= 1.0 && factor <= maxClockSpeed))
      throw std::invalid_argument("ORVANE_CLOCK_SPEED must be a number from 1 to " +
                                  std::to_string(int(maxClockSpeed)) + ", not '" + *speed + "'");
    choice.clockSpeed = factor;
  }
  if (const auto root = environment("ORVANE_SYSTEM_ROOT")) choice.systemRoot = *root;
  // Only the exact text "process" switches the load source; any other value keeps the host's load.
  if (environment("ORVANE_SIMULATED_LOAD") == "process")
    choice.simulatedLoad = BackendChoice::SimulatedLoad::process;
  return choice;
}

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::unique_ptr<Clock> makeClock(const BackendChoice& choice) {
  // A factor of exactly 1 gets the real clock, not a FastClock.
  if (choice.clockSpeed > 1.0) return std::make_unique<FastClock>(choice.clockSpeed);
  return std::make_unique<RealClock>();
}

std::filesystem::path underSystemRoot(const std::filesystem::path& root,
                                      const std::filesystem::path& absolute) {
  if (root.empty()) return absolute;
  // relative_path drops the leading root, so "/usr/bin/killall" under "/x/root" becomes
  // "/x/root/usr/bin/killall"; joining the absolute path directly would discard `root`.
  return root / absolute.relative_path();
}

}  // namespace orvane::platform
