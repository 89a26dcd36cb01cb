// The monitor driven tick by tick on a simulated clock: curve step, safety override,
// smart path, spike log and process snapshots, read back from the event log.
#include "core/thermal_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/calibration_data.h"
#include "core/smc_connection.h"
#include "core/smc_keys.h"
#include "core/text_format.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane {

void PrintTo(const FanCommand& c, std::ostream* os) { *os << c.text(); }
void PrintTo(const MonitorState& s, std::ostream* os) {
  *os << (s.kind() == MonitorState::Kind::idle             ? "idle"
          : s.kind() == MonitorState::Kind::safetyOverride ? "safetyOverride"
                                                           : "active(" + s.profileName() + ")");
}

namespace {

using namespace std::chrono_literals;
using platform::EmulatedMachine;
using platform::ProcessEntry;
using Lines = std::vector<std::string>;

// One fan (2317 to 7826 RPM, mode auto), one CPU and one GPU sensor.
EmulatedMachine monitorMachine(float minRPM = 2317, float maxRPM = 7826, int fans = 1) {
  EmulatedMachine m =
      testing::laptop(std::vector<testing::FanSpec>(fans, {minRPM, maxRPM}), /*ftst=*/false);
  m.keys.push_back({"Tp01", "flt ", floatToSMCBytes(40)});
  m.keys.push_back({"Tg05", "flt ", floatToSMCBytes(30)});
  return m;
}

FanProfile withCurve(const FanProfile& base, std::string id, std::string name,
                     float sustainedTriggerSec, float ramp) {
  FanProfile p = base;
  p.id = std::move(id);
  p.name = std::move(name);
  p.curve.sustainedTriggerSec = sustainedTriggerSec;
  if (ramp > 0) p.curve.rampUpPerSec = p.curve.rampDownPerSec = ramp;
  return p;
}

// A "smart" profile that starts at once and reaches any target in one tick, so that each
// command shows the step's target directly.
FanProfile directSmart() { return withCurve(FanProfile::smart(), "smart", "Custom", 0, 100); }

// A monitor over a fake platform, its commands and reports recorded.
struct MonitorFixture {
  explicit MonitorFixture(EmulatedMachine machine = monitorMachine())
      : p(std::move(machine)), log(dir.path() / "logs", p.clock) {
    p.system.home = dir.path() / "home";
    std::filesystem::create_directories(p.system.home);  // root's runs never make a home
  }

  void make(const FanProfile& profile) {
    monitor = std::make_unique<ThermalMonitor>(std::make_shared<FanControl>(p.platform, log),
                                               profile, p.platform, log);
    monitor->onFanCommand = [this](const FanCommand& c) {
      commands.push_back(c);
      if (failCommands) throw OrvaneError::writeFailed("F0Tg");
    };
    monitor->onUpdate = [this](const ThermalStatus&, const FanProfile&, const MonitorState& s) {
      updates.push_back(s);
    };
  }

  void setPeak(float cpu) {
    auto m = p.smc.machine();
    platform::setKeyFloatValue(*m.find("Tp01"), cpu);
    platform::setKeyFloatValue(*m.find("Tg05"), cpu - 10);
    p.smc.setMachine(m);
  }

  // Ticks with the peak at `cpu`, each 0.1 s after the one before.
  void tickAt(float cpu, int count = 1) {
    setPeak(cpu);
    for (int i = 0; i < count; ++i) {
      monitor->tick();
      p.clock.advance(100ms);
    }
  }
  // Runs to the next spike check (every 20 ticks) with the peak at `cpu`.
  void checkAt(float cpu) { tickAt(cpu, 20); }

  // Event-log lines written since the last call, without their time stamps; the spike
  // log's "INFO" lines only when asked for.
  Lines newLog(bool withSpikeLog = false) {
    Lines all;
    std::ifstream in(log.path());
    for (std::string line; std::getline(in, line);)
      all.push_back(line.substr(line.find("] [") + 2));
    Lines fresh;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (withSpikeLog || !all[i].starts_with("[INFO]")) fresh.push_back(all[i]);
    seen = all.size();
    return fresh;
  }

  float rpmOfLast() {
    EXPECT_FALSE(commands.empty());
    return commands.empty() ? -1 : commands.back().rpm();
  }

  testing::TempDir dir;
  testing::FakePlatform p;
  QXLogger log;
  std::unique_ptr<ThermalMonitor> monitor;
  std::vector<FanCommand> commands;
  std::vector<MonitorState> updates;
  bool failCommands = false;
  std::size_t seen = 0;
};

class ThermalMonitorTest : public ::testing::Test, public MonitorFixture {};

const float rampUp = 0.05f * 0.1f;
const float balancedRampDown = 0.025f * 0.1f;

TEST_F(ThermalMonitorTest, SustainedTriggerWaitsEightySecondsOfTicksThenRampsUp) {
  make(FanProfile::balanced());
  tickAt(55, 79);
  EXPECT_EQ(newLog(), Lines{"[FAN] Sustained trigger: 55.0°C — waiting (1/80) [Balanced]"});
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(monitor->state(), MonitorState::idle());

  tickAt(55);
  EXPECT_EQ(commands, std::vector{FanCommand::setRPM(2317)});
  EXPECT_EQ(newLog(), Lines{"[FAN] Fans on: 2317 RPM at 55.0°C [Balanced]"});
  EXPECT_EQ(monitor->state(), MonitorState::active("Balanced"));

  // Hotter: the fraction climbs 0.005 a tick toward the profile's 0.6 (a last step of
  // 0.002 or less is not taken); the RPM is held at the minimum until the fraction passes
  // it.
  commands.clear();
  tickAt(70, 130);
  std::vector<FanCommand> expected;
  for (float f = rampUp;;) {
    const float next = std::min(f + rampUp, 0.6f);
    if (std::fabs(next - f) <= 0.002f) break;
    f = next;
    expected.push_back(FanCommand::setRPM(std::max(7826.0f * f, 2317.0f)));
  }
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(expected.size(), 119u);  // 0.005 + 119 × 0.005 = 0.6
  EXPECT_EQ(newLog(), Lines{});
  EXPECT_EQ(monitor->state(), MonitorState::active("Balanced"));
}

TEST_F(ThermalMonitorTest, SafetyOverrideEngagesAtNinetyFiveOnceAndRampsDownAfterIt) {
  make(FanProfile::balanced());
  tickAt(94.9f);
  newLog();
  EXPECT_TRUE(commands.empty());

  tickAt(95.0f);
  EXPECT_EQ(commands, std::vector{FanCommand::setMax()});
  EXPECT_EQ(newLog(), Lines{"[SAFETY] Override triggered: 95.0°C — fans maxed"});
  EXPECT_EQ(monitor->state(), MonitorState::safetyOverride());

  tickAt(99.0f, 3);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(newLog(), Lines{});
  EXPECT_EQ(monitor->state(), MonitorState::safetyOverride());

  // Still above the release at 90, but the curve step runs and takes over from 1.0.
  tickAt(92.0f);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], FanCommand::setRPM(7826.0f * (1.0f - balancedRampDown)));
  EXPECT_EQ(monitor->state(), MonitorState::active("Balanced"));
  EXPECT_EQ(newLog(), Lines{});
}

TEST_F(ThermalMonitorTest, HandsOffProfileGivesTheFansBackRightAfterTheOverride) {
  make(FanProfile::silent());
  tickAt(80, 100);
  EXPECT_TRUE(commands.empty());
  tickAt(95);
  tickAt(94);
  EXPECT_EQ(commands, (std::vector{FanCommand::setMax(), FanCommand::resetAuto()}));
  EXPECT_EQ(monitor->state(), MonitorState::idle());
  EXPECT_EQ(newLog(), Lines{"[SAFETY] Override triggered: 95.0°C — fans maxed"});
}

TEST_F(ThermalMonitorTest, RunningFansHoldTheMinimumBetweenStopAndStartAndStopAtStopTemp) {
  make(FanProfile::balanced());
  tickAt(95);  // fans running at 1.0
  newLog();
  commands.clear();

  tickAt(52);
  EXPECT_EQ(commands, std::vector{FanCommand::setRPM(7826.0f * (1.0f - balancedRampDown))});
  EXPECT_EQ(monitor->state(), MonitorState::active("Balanced"));

  tickAt(49.9f);
  EXPECT_EQ(commands.back(), FanCommand::resetAuto());
  EXPECT_EQ(monitor->state(), MonitorState::idle());
  EXPECT_EQ(newLog(), Lines{"[FAN] Fans off: 49.9°C below 50°C [Balanced]"});

  tickAt(49.9f, 3);
  EXPECT_EQ(commands.size(), 2u);
  EXPECT_EQ(newLog(), Lines{});
}

TEST_F(ThermalMonitorTest, FailedCommandIsLoggedAndTheDecisionStands) {
  // A wait below 0.2 s: the fans start on the first tick at startTemp, without the
  // "Sustained trigger" line.
  failCommands = true;
  make(withCurve(FanProfile::balanced(), "quick", "Quick", 0.1f, 0));
  tickAt(60);
  EXPECT_EQ(commands, std::vector{FanCommand::setRPM(2317)});
  EXPECT_EQ(newLog(), (Lines{"[ERROR] Fan command failed: setRPM(2317.0) — Failed to write SMC "
                             "key: F0Tg. Run with sudo.",
                             "[FAN] Fans on: 2317 RPM at 60.0°C [Quick]"}));
  EXPECT_EQ(monitor->state(), MonitorState::active("Quick"));
  tickAt(60);  // running: the ramp goes on without a second "Fans on"
  EXPECT_EQ(commands.size(), 2u);
  EXPECT_EQ(newLog().size(), 1u);
}

TEST_F(ThermalMonitorTest, UnreadableSnapshotSkipsTheTickAndItsCadences) {
  make(FanProfile::silent());
  auto broken = p.smc.machine();
  broken.find("FNum")->failRead = true;
  auto good = p.smc.machine();
  p.smc.setMachine(broken);
  monitor->tick();
  EXPECT_TRUE(updates.empty());
  EXPECT_FALSE(monitor->latestStatus());

  p.smc.setMachine(good);
  tickAt(40);  // tick 0 after all: it reports
  EXPECT_EQ(updates.size(), 1u);
  ASSERT_TRUE(monitor->latestStatus());
  EXPECT_EQ(monitor->latestStatus()->temperatures.at("Tp01"), 40.0f);
  tickAt(40, 4);
  EXPECT_EQ(updates.size(), 1u);
  tickAt(40);
  EXPECT_EQ(updates.size(), 2u);
}

TEST_F(ThermalMonitorTest, SwitchProfileResetsTheControlStateWithoutACommand) {
  make(FanProfile::balanced());
  tickAt(95);
  newLog();
  monitor->switchProfile(FanProfile::performance());
  EXPECT_EQ(monitor->state(), MonitorState::idle());
  EXPECT_EQ(monitor->activeProfile().id, "performance");
  EXPECT_EQ(commands.size(), 1u);

  updates.clear();
  tickAt(60);  // counters start over: a new trigger wait, and tick 0 reports
  EXPECT_EQ(newLog(), Lines{"[FAN] Sustained trigger: 60.0°C — waiting (1/40) [Performance]"});
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(commands.size(), 1u);
}

TEST(ThermalMonitorLimits, FanLimitsComeFromFanZeroOrTheFallback) {
  struct Case {
    const char* name;
    EmulatedMachine machine;
    std::optional<float> firstRPM;
  } cases[] = {
      {"no fans: fallback limits", monitorMachine(2317, 7826, 0), 2317.0f},
      {"other limits", monitorMachine(1200, 6000), 1200.0f},
      {"no maximum: the minimum", monitorMachine(2317, 0), 2317.0f},
      {"no limits at all: nothing", monitorMachine(0, 0), std::nullopt},
  };
  for (auto& c : cases) {
    MonitorFixture f(c.machine);
    f.make(withCurve(FanProfile::balanced(), "quick", "Quick", 0, 0));
    f.tickAt(60);
    if (c.firstRPM) {
      EXPECT_EQ(f.commands, std::vector{FanCommand::setRPM(*c.firstRPM)}) << c.name;
    } else {
      EXPECT_TRUE(f.commands.empty()) << c.name;
    }
  }
}

TEST_F(ThermalMonitorTest, SmartPathWaitsForTheTriggerAndStartsAtTheMinimum) {
  make(FanProfile::smart());
  tickAt(53.5f, 59);
  EXPECT_EQ(newLog(), Lines{"[FAN] Sustained trigger: 53.5°C — waiting (1/60) [Smart]"});
  EXPECT_TRUE(commands.empty());
  tickAt(53.5f);
  EXPECT_EQ(commands, std::vector{FanCommand::setRPM(2317)});
  EXPECT_EQ(newLog(), Lines{"[FAN] Smart fans on: 2317 RPM at 53.5°C"});
  EXPECT_EQ(monitor->state(), MonitorState::active("Smart"));
}

TEST_F(ThermalMonitorTest, SmartTargetsFollowTheFixedOrTheCalibratedCurve) {
  struct Case {
    float temp;
    std::optional<float> fixedRPM, calibratedRPM;
  } cases[] = {
      {45.0f, std::nullopt, std::nullopt},  // below 53 stopped fans stay stopped
      {53.0f, std::nullopt, 2582.58f},      // fixed target 0 keeps them stopped; 0.33
      {53.5f, 2317.0f, 2621.71f},           // a tiny fixed target is raised to the minimum
      {69.0f, 3913.0f, 3834.74f},           // fixed: x = 0.5 gives 0.5; calibrated 0.49
      {77.0f, 6603.19f, 5008.64f},          // fixed 0.84375; calibrated 0.64
      {86.0f, 7826.0f, 7826.0f},            // above 85 always full
  };
  // Calibrated holding fractions: 0.3 at 50 °C, 0.5 at 70 °C, 0.9 at 90 °C.
  CalibrationData calibration{"Mac15,9",
                              1,
                              7826,
                              2317,
                              "2025-01-30T12:00:00Z",
                              "standard",
                              {{50, 0.3f}, {70, 0.5f}, {90, 0.9f}}};
  for (bool calibrated : {false, true}) {
    if (calibrated) calibration.save(p.system);
    for (const auto& c : cases) {
      commands.clear();
      make(directSmart());
      tickAt(c.temp);
      auto expected = calibrated ? c.calibratedRPM : c.fixedRPM;
      if (!expected) {
        EXPECT_TRUE(commands.empty()) << c.temp << " calibrated " << calibrated;
        continue;
      }
      EXPECT_NEAR(rpmOfLast(), *expected, 0.5) << c.temp << " calibrated " << calibrated;
      EXPECT_EQ(monitor->state(), MonitorState::active("Smart"));
    }
  }
}

TEST_F(ThermalMonitorTest, RisingPeakBoostsTheSmartTarget) {
  // Samples every 20 ticks: 60 then 62 °C is a rise of 1 °C/s.
  CalibrationData calibration{
      "Mac15,9", 1, 7826, 2317, "2025-01-30T12:00:00Z", std::nullopt, {{50, 0.3f}, {70, 0.5f}}};
  for (bool calibrated : {false, true}) {
    if (calibrated) calibration.save(p.system);
    make(directSmart());
    tickAt(60, 20);
    tickAt(62);
    // Fixed: d(62) = 0.19281 + 1 × 0.2; calibrated: 0.42 + (0.28125 + 1) × 1 × 0.15.
    EXPECT_NEAR(rpmOfLast(), calibrated ? 4790.98f : 3074.13f, 0.5) << calibrated;
  }
}

TEST_F(ThermalMonitorTest, SmartFansBelowFiftyStayOnlyWhileThePeakRises) {
  make(directSmart());
  tickAt(60);
  tickAt(49);  // one sample only: no rate, the fans go back at once
  EXPECT_EQ(commands.back(), FanCommand::resetAuto());
  EXPECT_EQ(monitor->state(), MonitorState::idle());
  EXPECT_EQ(newLog(), (Lines{"[FAN] Smart fans on: 2317 RPM at 60.0°C",
                             "[FAN] Smart fans off: 49.0°C below 50°C"}));

  // Samples 48 (tick 0) and 49 °C (tick 20): rising, so the fans keep the minimum.
  make(directSmart());
  commands.clear();
  tickAt(48);
  tickAt(60, 19);
  tickAt(49);
  EXPECT_EQ(commands, std::vector{FanCommand::setRPM(2317)});
  EXPECT_EQ(monitor->state(), MonitorState::active("Smart"));
}

TEST_F(ThermalMonitorTest, RejectedCalibrationIsLoggedAndTheFixedCurveUsed) {
  CalibrationData{"Mac15,9", 1, 7826, 2317, "2025-01-30T12:00:00Z", std::nullopt, {}}.save(
      p.system);
  make(directSmart());
  EXPECT_EQ(newLog(), Lines{"[ERROR] Calibration data rejected: No measurements"});
  tickAt(69);
  EXPECT_NEAR(rpmOfLast(), 3913.0f, 0.5);
}

// Spike log: one check every 20 ticks, so each checkAt is one reading.
const char* const silentTail = " | Fan0: 2317 RPM (auto) | Profile: Silent (Apple Default)";

TEST_F(ThermalMonitorTest, InstantRuleNeedsMoreThanFiveDegrees) {
  struct Case {
    float before, after;
    std::string line;  // empty: no report
  } cases[] = {
      {60.0f, 65.0f, ""},
      {60.0f, 65.1f, std::string("[INFO] Instant spike: 60.0→65.1°C (+5.1°C in 2s)") + silentTail},
      {70.0f, 64.0f, std::string("[INFO] Instant drop: 70.0→64.0°C (-6.0°C in 2s)") + silentTail},
  };
  for (const auto& c : cases) {
    make(FanProfile::silent());
    newLog();
    checkAt(c.before);
    EXPECT_EQ(newLog(true), Lines{}) << "the first check has nothing to compare with";
    const auto firstCheck = p.clock.now() - 2s;
    checkAt(c.after);
    if (c.line.empty()) {
      EXPECT_EQ(newLog(true), Lines{}) << c.after;
      continue;
    }
    EXPECT_EQ(newLog(true), (Lines{c.line, "[INFO] Pre-spike process history (last 4s):",
                                   "[INFO]   " + isoTimestamp(firstCheck) + ": idle",
                                   "[INFO]   " + isoTimestamp(firstCheck + 2s) + ": idle"}));
  }
}

TEST_F(ThermalMonitorTest, SustainedRuleComparesWithTheOldestOfFifteenReadings) {
  struct Case {
    float last, reading;
    Lines reports;  // without the history block
  } cases[] = {
      {69.0f,
       70.5f,
       {std::string("[INFO] Sustained spike: 60.0→70.5°C (+10.5°C in 30s)") + silentTail}},
      {69.0f, 70.0f, {}},
      {64.0f,
       70.5f,
       {std::string("[INFO] Instant spike: 64.0→70.5°C (+6.5°C in 2s)") + silentTail,
        std::string("[INFO] Sustained spike: 60.0→70.5°C (+10.5°C in 30s)") + silentTail}},
  };
  for (const auto& c : cases) {
    make(FanProfile::silent());
    checkAt(60);
    for (int i = 0; i < 13; ++i) checkAt(64);
    checkAt(c.last);
    newLog();
    checkAt(c.reading);
    Lines logged = newLog(true);
    if (c.reports.empty()) {
      EXPECT_EQ(logged, Lines{}) << c.reading;
      continue;
    }
    ASSERT_EQ(logged.size(), c.reports.size() + 16) << c.reading;
    EXPECT_EQ(Lines(logged.begin(), logged.begin() + c.reports.size()), c.reports);
    EXPECT_EQ(logged[c.reports.size()], "[INFO] Pre-spike process history (last 30s):");
    // The history now holds the last reading alone: 76 is an instant spike against it.
    checkAt(76);
    logged = newLog(true);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0],
              std::string("[INFO] Instant spike: 70.5→76.0°C (+5.5°C in 2s)") + silentTail);
    EXPECT_EQ(logged.size(), 1u + 1u + 15u);
  }
}

TEST_F(ThermalMonitorTest, HistoriesKeepFifteenEntriesAndCalibrationSilencesReports) {
  make(FanProfile::silent());
  monitor->setCalibrating(true);
  monitor->waitForQueue();
  for (int i = 0; i < 20; ++i) checkAt(60);
  checkAt(64);  // silenced, but kept
  EXPECT_EQ(newLog(true), Lines{});
  monitor->setCalibrating(false);
  monitor->waitForQueue();
  checkAt(69.5f);
  Lines logged = newLog(true);
  ASSERT_EQ(logged.size(), 1u + 1u + 15u);
  EXPECT_EQ(logged[0],
            std::string("[INFO] Instant spike: 64.0→69.5°C (+5.5°C in 2s)") + silentTail);
  EXPECT_EQ(logged[1], "[INFO] Pre-spike process history (last 30s):");
  // 22 checks 2 s apart; the oldest kept is the 8th, 14 s after the first.
  EXPECT_EQ(logged[2], "[INFO]   2025-01-31T12:00:14Z: idle");
  EXPECT_EQ(logged[16], "[INFO]   2025-01-31T12:00:42Z: idle");
}

TEST_F(ThermalMonitorTest, ProcessSnapshotListsTheFiveBusiestAboveTheThreshold) {
  using Table = std::optional<std::vector<ProcessEntry>>;
  struct Case {
    const char* name;
    Table table;
    std::string snapshot;
  } cases[] = {
      {"one process", std::vector<ProcessEntry>{{88, "WindowServer", 1234}}, "WindowServer(12.3%)"},
      {"threshold", std::vector<ProcessEntry>{{10, "exactly", 10}, {11, "above", 11}},
       "above(0.1%)"},
      {"skipped records",
       std::vector<ProcessEntry>{{0, "swapper", 5000},
                                 {-1, "negative", 5000},
                                 {5, "kernel_task", 5000},
                                 {6, "", 5000},
                                 {7, "kept", 200}},
       "kept(2.0%)"},
      {"top five, equal shares in table order",
       std::vector<ProcessEntry>{{1, "p1", 100},
                                 {2, "p2", 700},
                                 {3, "p3", 300},
                                 {4, "p4", 300},
                                 {5, "p5", 500},
                                 {6, "p6", 200},
                                 {7, "p7", 600}},
       "p2(7.0%), p7(6.0%), p5(5.0%), p3(3.0%), p4(3.0%)"},
      {"a full core", std::vector<ProcessEntry>{{9, "busy", 10000}}, "busy(100.0%)"},
      {"nothing busy", std::vector<ProcessEntry>{{9, "calm", 5}}, "idle"},
      {"unreadable table", std::nullopt, "unavailable"},
  };
  for (const auto& c : cases) {
    p.processes.entries = c.table;
    make(FanProfile::silent());
    newLog();
    checkAt(60);
    checkAt(70);
    Lines logged = newLog(true);
    ASSERT_EQ(logged.size(), 4u) << c.name;
    const std::string& entry = logged.back();
    EXPECT_EQ(entry.substr(entry.find("Z: ") + 3), c.snapshot) << c.name;
  }
}

TEST_F(ThermalMonitorTest, TimerTicksEveryIntervalAndARestartLeavesOneTimer) {
  // The simulated clock lets the timer fire back to back in simulated time.
  make(FanProfile::silent());
  std::mutex mu;
  std::condition_variable cv;
  bool restarted = false;
  std::vector<platform::SteadyTime> reported;
  monitor->onUpdate = [&](const ThermalStatus&, const FanProfile&, const MonitorState&) {
    std::lock_guard lock(mu);
    if (restarted) reported.push_back(p.clock.steadyNow());
    cv.notify_all();
  };
  monitor->start(0.1);
  monitor->start(0.1);
  {
    std::lock_guard lock(mu);
    restarted = true;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reported.size() >= 4; });
  }
  monitor->stop();
  monitor->waitForQueue();
  std::lock_guard lock(mu);
  // Five ticks 0.1 s apart between reports (the first report after the restart may follow
  // a fire of the replaced timer).
  EXPECT_EQ(reported[2] - reported[1], 500ms);
  EXPECT_EQ(reported[3] - reported[2], 500ms);
  EXPECT_THROW(monitor->start(0), std::invalid_argument);
}

// A stop that comes while a tick is applying a command: the tick either finishes its
// writes before the hand-back or meets the closed gate, and then says nothing more. The
// event log ends with the hand-back; nothing after it says a fan was set or came on, and
// the stop itself is no error.
TEST(ThermalMonitorStop, ATickInFlightLeavesTheHandBackTheLastWord) {
  enum class When { beforeTheWrites, afterTheWrites };
  for (const When when : {When::beforeTheWrites, When::afterTheWrites}) {
    SCOPED_TRACE(when == When::beforeTheWrites ? "before the writes" : "after the writes");
    EmulatedMachine machine = monitorMachine(1200, 7826, 2);
    machine.keys.push_back({"Ftst", "ui8 ", {0}});
    MonitorFixture f(std::move(machine));
    auto gate = std::make_shared<FanWriteGate>();
    auto fans = std::make_shared<FanControl>(f.p.platform, f.log, gate);
    FanControl stopper(f.p.platform, f.log, gate);
    ThermalMonitor monitor(fans,
                           withCurve(FanProfile::performance(), "performance", "Performance",
                                     /*sustainedTriggerSec=*/0, 0),
                           f.p.platform, f.log);
    bool stopped = false;
    monitor.onFanCommand = [&](const FanCommand& c) {
      if (when == When::beforeTheWrites && !stopped) stopped = stopper.closeAndHandBack();
      fans->setAllFans(c.rpm());
      if (when == When::afterTheWrites && !stopped) stopped = stopper.closeAndHandBack();
    };
    f.setPeak(70);
    monitor.tick();
    ASSERT_TRUE(stopped);
    for (int i = 0; i < 5; ++i) monitor.tick();  // ticks the timer still had due

    const Lines lines = f.newLog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[FAN] Reset to Apple defaults");
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("[ERROR]")) << line;
    if (when == When::afterTheWrites) {
      // The fans did come on before the stop: the record may say so, before the reset.
      EXPECT_TRUE(lines.front().starts_with("[FAN] Set fan 0 to ")) << lines.front();
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[FAN] Reset to Apple defaults"), 1);
    auto m = f.p.smc.machine();
    EXPECT_EQ(m.find("F0md")->bytes[0], 0);
    EXPECT_EQ(m.find("Ftst")->bytes[0], 0);
  }
}

// An SMC whose next read of one key, once armed, waits until the test lets it go: a tick
// caught in the middle of its snapshot, as a slow SMC read leaves it when a stop comes.
class HeldReadSMC final : public testing::SMCWrapper {
 public:
  HeldReadSMC(platform::SMCService& inner, std::string_view key)
      : SMCWrapper(inner), key_(fourCharCode(key)) {}

  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    held_ = released_ = false;
  }
  // Returns once the armed read waits at the hold.
  void waitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  int call(platform::SMCUserClient& inner, const platform::SMCRecordBytes& in,
           platform::SMCRecordBytes& out) override {
    const platform::SMCCallRecord request{in};
    if (request.command() == platform::SMCCallRecord::readBytes && request.key() == key_) hold();
    return inner.call(in, out);
  }

  void hold() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  const std::uint32_t key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, released_ = false;
};

// A stop that comes while a tick waits on its snapshot: the stop hands back and logs its
// reset before the tick has decided anything. What the tick then has to say about the
// fans goes unsaid: the trigger's wait, a spike report that names fan 0's speed and mode,
// a command that failed before it reached the fan writes (its range check, say). The
// reset stays the last line of the event log. Without the stop, the same tick says it.
TEST(ThermalMonitorStop, NoLineOfATickHeldAtItsReadComesAfterTheStopsReset) {
  struct Case {
    const char* name;
    FanProfile profile;
    int ticksBefore;  // at 40 °C
    float peak;       // of the held tick
    std::string line;
  } cases[] = {
      {"sustained trigger", FanProfile::balanced(), 0, 55.0f,
       "[FAN] Sustained trigger: 55.0°C — waiting (1/80) [Balanced]"},
      {"smart sustained trigger", FanProfile::smart(), 0, 53.5f,
       "[FAN] Sustained trigger: 53.5°C — waiting (1/60) [Smart]"},
      {"spike report", FanProfile::silent(), 20, 60.0f,
       std::string("[INFO] Instant spike: 40.0→60.0°C (+20.0°C in 2s)") + silentTail},
      {"failed command", withCurve(FanProfile::balanced(), "quick", "Quick", 0, 0), 0, 60.0f,
       "[ERROR] Fan command failed: setRPM(2317.0) — Failed to write SMC key: F0Tg. Run with "
       "sudo."},
  };
  for (const auto& c : cases) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ", not stopped"));
      MonitorFixture f;
      HeldReadSMC held(f.p.smc, "Tp01");
      f.p.platform.smc = &held;
      auto gate = std::make_shared<FanWriteGate>();
      FanControl stopper(f.p.platform, f.log, gate);
      ThermalMonitor monitor(std::make_shared<FanControl>(f.p.platform, f.log, gate), c.profile,
                             f.p.platform, f.log);
      monitor.onFanCommand = [](const FanCommand&) { throw OrvaneError::writeFailed("F0Tg"); };
      f.setPeak(40);
      for (int i = 0; i < c.ticksBefore; ++i) {
        monitor.tick();
        f.p.clock.advance(100ms);
      }
      ASSERT_EQ(f.newLog(true), Lines{});

      f.setPeak(c.peak);
      held.arm();
      std::thread tick([&] { monitor.tick(); });
      held.waitUntilHeld();
      if (stop) stopper.closeAndHandBack();
      held.release();
      tick.join();
      for (int i = 0; i < 3; ++i) monitor.tick();  // ticks the timer still had due

      const Lines lines = f.newLog(true);
      if (!stop) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        continue;
      }
      EXPECT_EQ(lines, Lines{"[FAN] Reset to Apple defaults"});
    }
  }
}

}  // namespace
}  // namespace orvane
