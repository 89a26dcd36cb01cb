// The built-in machine's thermal simulation, advanced on a simulated clock with a scripted
// host load.
#include "platform/emulator/thermal_simulation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/emulator/emulated_smc.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// Host CPU counters that advance by what the test says the host did.
class ScriptedCpuTimes final : public HostCpuTimes {
 public:
  std::optional<CpuTimes> read() override { return readable ? std::optional(now) : std::nullopt; }
  void run(double load, std::chrono::duration<double> d) {
    now.total += std::uint64_t(d.count() * 800);  // 8 CPUs at 100 ticks a second
    now.busy += std::uint64_t(d.count() * 800 * load);
  }
  CpuTimes now{1000, 100000};
  bool readable = true;
};

struct SimulatedMachine {
  SimulatedClock clock{std::chrono::system_clock::from_time_t(1738324800)};
  ScriptedCpuTimes cpu;
  ThermalSimulation sim{clock, cpu};
  EmulatedMachine m = defaultMachine();

  SimulatedMachine() { sim.advance(m); }  // the first advance only sets the mark

  void run(double load, std::chrono::seconds total, std::chrono::milliseconds step = 1000ms) {
    for (auto done = 0ms; done < total; done += step) {
      clock.advance(step);
      cpu.run(load, step);
      sim.advance(m);
    }
  }
  float value(const char* key) { return *keyFloatValue(*m.find(key)); }
  void setManual(float rpm) {
    for (const char* f : {"F0", "F1"}) {
      m.find(std::string(f) + "md")->bytes = {1};
      setKeyFloatValue(*m.find(std::string(f) + "Tg"), rpm);
    }
  }
};

TEST(ThermalSimulation, SettlesAtTheDesignPoints) {
  struct Case {
    const char* name;
    double load;
    std::optional<float> manualRPM;  // none: mode auto
    float cpuPeak;
  } cases[] = {
      {"idle, fans in auto", 0.0, std::nullopt, 40.0f},
      {"full load, fans at minimum", 1.0, 2317.0f, 90.0f},
      {"full load, fans at maximum", 1.0, 7826.0f, 62.0f},
  };
  for (const auto& c : cases) {
    SimulatedMachine s;
    if (c.manualRPM) s.setManual(*c.manualRPM);
    s.run(c.load, 600s);
    EXPECT_NEAR(s.value("Tp05"), c.cpuPeak, 0.5) << c.name;
    // The GPU follows with the offset it had; the air intake stays put.
    EXPECT_NEAR(s.value("Tg05") - s.value("Tp05"), 37.5f - 41.0f, 0.01) << c.name;
    EXPECT_FLOAT_EQ(s.value("TA0P"), 26.9f) << c.name;
  }
}

TEST(ThermalSimulation, TemperatureRespondsWithAThirtySecondTimeConstant) {
  SimulatedMachine s;
  s.run(0.0, 600s);
  s.setManual(2317);
  const float start = s.value("Tp05");
  s.run(1.0, 30s, 100ms);
  // One time constant covers about 63 % of the way to the new steady state.
  const float share = (s.value("Tp05") - start) / (90.0f - start);
  EXPECT_GT(share, 0.55f);
  EXPECT_LT(share, 0.70f);
}

TEST(ThermalSimulation, FansFollowTheirTargetAndTheSystemControllerDrivesAuto) {
  SimulatedMachine s;
  s.setManual(5000);
  s.run(0.0, 3s, 100ms);
  EXPECT_GT(s.value("F0Ac"), 4800.0f);
  EXPECT_LE(s.value("F0Ac"), 5000.0f);

  // Back in auto under full load: the controller raises the target above the minimum
  // and the machine settles between the two manual extremes.
  for (const char* f : {"F0md", "F1md"}) s.m.find(f)->bytes = {0};
  s.run(1.0, 600s);
  EXPECT_GT(s.value("F0Tg"), 2317.0f);
  EXPECT_NEAR(s.value("F0Ac"), s.value("F0Tg"), 1.0f);
  EXPECT_GT(s.value("Tp05"), 62.0f);
  EXPECT_LT(s.value("Tp05"), 90.0f);

  s.run(0.0, 600s);  // idle again: back to the minimum
  EXPECT_NEAR(s.value("F0Tg"), 2317.0f, 0.5f);
}

TEST(ThermalSimulation, LeavesAMachineWithoutSimulateAlone) {
  SimulatedMachine s;
  s.m.simulate = false;
  s.setManual(5000);
  auto before = machineFileText(s.m);
  s.run(1.0, 10s);
  EXPECT_EQ(machineFileText(s.m), before);
}

TEST(ThermalSimulation, ALaterProcessCarriesOnFromTheStoredMarkWithTheLoadSinceThen) {
  SimulatedMachine first;
  first.setManual(2317);
  first.run(0.0, 600s);
  std::string error;
  auto stored = parseMachineFile(machineFileText(first.m), error);
  ASSERT_TRUE(stored) << error;
  ASSERT_TRUE(stored->simulation);
  EXPECT_EQ(stored->simulation->advancedAt, 1738324800.0 + 600);
  EXPECT_EQ(stored->simulation->cpuTotal, first.cpu.now.total);

  // Another process, 30 s later, after the host ran at full load all along: it reads the
  // stored machine and advances it at once by the whole gap.
  first.clock.advance(30s);
  first.cpu.run(1.0, 30s);
  ThermalSimulation second(first.clock, first.cpu);
  const float before = *keyFloatValue(*stored->find("Tp05"));
  second.advance(*stored);
  EXPECT_GT(*keyFloatValue(*stored->find("Tp05")) - before, 20.0f);
  EXPECT_EQ(stored->simulation->advancedAt, 1738324800.0 + 630);
}

TEST(ThermalSimulation, AsksForStoringAtMostOnceASecond) {
  SimulatedMachine s;
  int stores = 0;
  for (int i = 0; i < 30; ++i) {
    s.clock.advance(100ms);
    stores += s.sim.advance(s.m);
  }
  EXPECT_EQ(stores, 3);
  // Reads closer than a step leave the machine alone.
  auto before = machineFileText(s.m);
  s.clock.advance(10ms);
  EXPECT_FALSE(s.sim.advance(s.m));
  EXPECT_EQ(machineFileText(s.m), before);
}

}  // namespace
}  // namespace orvane::platform
