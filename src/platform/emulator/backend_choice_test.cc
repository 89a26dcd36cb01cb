/*
 * Checks how chooseBackend maps environment settings to a back end, which clock factors it takes
 * and the exact message it throws for the rest, and how underSystemRoot joins paths. Each case
 * answers lookups from its own map instead of the process environment.
 */
#include "platform/emulator/backend_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::platform {
namespace {

using SMC = BackendChoice::SMC;

TEST(BackendChoice, SelectsTheEmulatorWheneverTheVariableIsSet) {
  struct Case {
    std::map<std::string, std::string> env;
    bool hasRealSMC;
    SMC smc;
    std::string machineFile;
    double clockSpeed;
    std::string systemRoot;
  };
  // Every case but the last also carries these settings, so each one shows whether the clock
  // speed, system root and load source were honoured, which happens only for an emulated SMC, or
  // ignored.
  const std::map<std::string, std::string> surroundings{{"ORVANE_CLOCK_SPEED", "50"},
                                                        {"ORVANE_SYSTEM_ROOT", "/tmp/r"},
                                                        {"ORVANE_SIMULATED_LOAD", "process"}};
  // insert keeps keys already present, so a case's own value for one of these variables would win
  // over the surroundings.
  auto with = [&](std::map<std::string, std::string> env) {
    env.insert(surroundings.begin(), surroundings.end());
    return env;
  };
  // The last case, with nothing set on the host, shows the defaults: built-in machine, real-time
  // clock and no system root.
  const Case cases[] = {
      // A Mac: real fans only with the variable unset, and then real time and paths.
      {with({}), true, SMC::real, "", 1.0, ""},
      {with({{"ORVANE_SMC_EMULATOR", ""}}), true, SMC::builtInMachine, "", 50.0, "/tmp/r"},
      {with({{"ORVANE_SMC_EMULATOR", "m.json"}}), true, SMC::machineFile, "m.json", 50.0, "/tmp/r"},
      // The host back end has no real SMC to fall back on.
      {with({}), false, SMC::builtInMachine, "", 50.0, "/tmp/r"},
      {with({{"ORVANE_SMC_EMULATOR", ""}}), false, SMC::builtInMachine, "", 50.0, "/tmp/r"},
      {with({{"ORVANE_SMC_EMULATOR", "m.json"}}), false, SMC::machineFile, "m.json", 50.0,
       "/tmp/r"},
      {{}, false, SMC::builtInMachine, "", 1.0, ""},
  };
  for (const auto& c : cases) {
    auto choice = chooseBackend(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        c.hasRealSMC);
    // The label names the emulator setting and the platform, so a failing expectation tells which
    // case it came from.
    const std::string what = (c.env.contains("ORVANE_SMC_EMULATOR")
                                  ? "emulator=\"" + c.env.at("ORVANE_SMC_EMULATOR") + "\""
                                  : std::string("emulator unset")) +
                             (c.hasRealSMC ? " on a Mac" : " on the host");
    EXPECT_EQ(choice.smc, c.smc) << what;
    EXPECT_EQ(choice.machineFile, c.machineFile) << what;
    EXPECT_EQ(choice.clockSpeed, c.clockSpeed) << what;
    EXPECT_EQ(choice.systemRoot, c.systemRoot) << what;
    // The load comes from the process only when the SMC is emulated and the variable is set; in
    // these cases its value is always "process".
    EXPECT_EQ(choice.simulatedLoad == BackendChoice::SimulatedLoad::process,
              c.smc != SMC::real && c.env.contains("ORVANE_SIMULATED_LOAD"))
        << what;
  }
}

TEST(BackendChoice, TakesAClockFactorFromOneToTheBoundAndRefusesAnyOther) {
  // nullopt: refused.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"50", 50.0},    {"2.5", 2.5}, {"1", 1.0},    {"", 1.0},   {"10000", 10000.0},
      {"10000.5", {}}, {"1e12", {}}, {"1e308", {}}, {"0.5", {}}, {"0", {}},
      {"-3", {}},      {"inf", {}},  {"nan", {}},   {"10x", {}}, {"x", {}},
  };
  // "" counts as unset and keeps 1.0. "10000.5" and "1e12" lie above the bound, while "0.5", "0"
  // and "-3" lie below it. "nan" fails both comparisons, and "10x" and "x" are not whole numbers.
  for (const auto& [textValue, factor] : cases) {
    const std::string text = textValue;  // captured below
    auto choose = [&](bool hasRealSMC) {
      return chooseBackend(
          [&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "ORVANE_CLOCK_SPEED") return text;
            return std::nullopt;
          },
          hasRealSMC);
    };
    // With a real SMC and no emulator variable, chooseBackend returns before reading the clock
    // variable, so even refused texts give 1.0 without throwing.
    EXPECT_EQ(choose(true).clockSpeed, 1.0) << text << ": real fans run on real time";
    if (!factor) {
      try {
        choose(false);
        ADD_FAILURE() << text << " was taken";
      } catch (const std::invalid_argument& e) {
        // The bound enters the message through an int, which is why it reads "10000" rather than a
        // formatted double.
        EXPECT_EQ(std::string(e.what()),
                  "ORVANE_CLOCK_SPEED must be a number from 1 to 10000, not '" + text + "'");
      }
      continue;
    }
    const auto choice = choose(false);
    EXPECT_EQ(choice.clockSpeed, *factor) << text;
    // makeClock gives a FastClock exactly when the factor is above 1, so "1" and "" must get the
    // real clock.
    EXPECT_NE(dynamic_cast<FastClock*>(makeClock(choice).get()) != nullptr, *factor == 1.0) << text;
  }
}

TEST(BackendChoice, PlacesFixedPathsUnderTheSystemRoot) {
  EXPECT_EQ(underSystemRoot("", "/tmp/orvane.sock"), "/tmp/orvane.sock");
  EXPECT_EQ(underSystemRoot("/x/root", "/usr/bin/killall"), "/x/root/usr/bin/killall");
}

}  // namespace
}  // namespace orvane::platform
