// The calibration runner on a scripted machine: the simulated clock runs a whole quick
// calibration in milliseconds, and the temperature follows a script of time and fan level.
#include "core/calibration_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "core/orvane_error.h"
#include "core/smc_keys.h"
#include "core/text_format.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane {
namespace {

using testing::eventually;

using platform::EmulatedMachine;

// What the script sees: seconds since the rig was made, and the fans as they stand.
struct Moment {
  // Simulated seconds, so every sleep of the runner shows up here.
  double t;
  bool manual;     // fan 0's mode reads manual
  float fraction;  // fan 0's target as a fraction of 7826 RPM
};
using Script = std::function<float(const Moment&)>;

// The loaded machine settles at these temperatures at the five sweep levels.
float sweepTemp(float fraction) {
  // Each threshold sits a little below its sweep fraction, so rounding in target / 7826 still
  // lands in the right band. The minimum level of about 0.296 falls through to 84, the ceiling.
  if (fraction >= 0.99f) return 62;
  if (fraction >= 0.79f) return 66;
  if (fraction >= 0.59f) return 71;
  if (fraction >= 0.44f) return 77;
  return 84;
}

// Cool at first, 10 °C warmer during the first baseline attempt (1 °C/s), cool again for
// the second cooldown, then the sweep temperatures.
float wholeRun(const Moment& m) {
  // The fans read manual only during the sweep. Cooldowns and the baseline search see the
  // time-based part. Its 3 to 15 s window covers the first attempt's end reading at 14 s, but
  // neither its start at 2 s nor the second cooldown's first poll at 16 s.
  if (m.manual) return sweepTemp(m.fraction);
  return m.t >= 3 && m.t < 15 ? 50.0f : 40.0f;
}

// A progress line with the simulated time it arrived.
struct Line {
  double t;
  std::string text;
};

// Emulates a laptop whose every SMC read recomputes the CPU temperature from the script. Both
// fans' actual RPM is set to fan 0's target, so the CSV columns show the RPM that was set. The
// runner uses the CPU-only load; onProgress records every line with its time.
struct RunnerRig {
  explicit RunnerRig(Script s,
                     std::vector<testing::FanSpec> fanSpecs = {{2317, 7826}, {2317, 7826}},
                     CalibrationMode mode = CalibrationMode::quick, bool cpuKey = true)
      : fake(machine(fanSpecs, cpuKey)), script(std::move(s)) {
    fake.system.home = home.path();
    fake.system.cpus = 2;
    start = fake.clock.now();
    fake.smc.setOnRead([this](EmulatedMachine& m) {
      const auto target = platform::keyFloatValue(*m.find("F0Tg")).value_or(0);
      // The fraction is taken against 7826 RPM whatever fan limits the case gives, and manual
      // means fan 0's mode byte reads 1.
      const Moment now{seconds(), m.find("F0md")->bytes[0] == 1, target / 7826.0f};
      if (now.manual) sawManual = true;
      // Without the CPU key the script is not consulted, and the runner reads no temperature.
      if (auto* k = m.find("Tp01")) platform::setKeyFloatValue(*k, script(now));
      for (auto* key : {m.find("F0Ac"), m.find("F1Ac")})
        if (key) platform::setKeyFloatValue(*key, target);
      // Lets a test inject faults or watch the fans on each read, after the script has run.
      if (hook) hook(m, now);
      return false;
    });
    fans = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
    runner =
        std::make_unique<CalibrationRunner>(fans, mode, CalibrationStressType::cpu, fake.platform);
    runner->onProgress = [this](const std::string& line) { lines.push_back({seconds(), line}); };
  }

  static EmulatedMachine machine(const std::vector<testing::FanSpec>& fanSpecs, bool cpuKey) {
    auto m = testing::laptop(fanSpecs, /*ftst=*/true);
    // A constant ambient reading, which the run announces as 26.9°C.
    if (cpuKey) m.keys.push_back({"Tp01", "flt ", floatToSMCBytes(40)});
    m.keys.push_back({"TA0P", "flt ", floatToSMCBytes(26.9f)});
    return m;
  }

  double seconds() { return std::chrono::duration<double>(fake.clock.now() - start).count(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
  std::uint8_t fanMode(int fan) {
    return fake.smc.machine().find("F" + std::to_string(fan) + "md")->bytes[0];
  }
  std::vector<std::string> csvLines() {
    std::vector<std::string> out;
    std::istringstream in(testing::fileText(*runner->logPath()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The load stopped, the fans handed back, the CSV log closed.
  void expectCleanedUp() {
    EXPECT_EQ(runner->stressThreadCount(), 0u);
    // Polled, because the load threads are detached and finish on their own after the flag clears.
    EXPECT_TRUE(eventually([&] { return runner->runningLoadThreads() == 0; }));
    EXPECT_EQ(fanMode(0), 0) << "fans back in auto";
    if (runner->logPath()) {
      // The runner must not keep the log file's descriptor open after cleanup.
      EXPECT_FALSE(testing::descriptorOpenOn(*runner->logPath()));
    }
  }

  testing::TempDir home;
  testing::FakePlatform fake;
  Script script;
  std::function<void(EmulatedMachine&, const Moment&)> hook;
  platform::WallTime start;
  bool sawManual = false;
  std::shared_ptr<FanControl> fans;
  std::unique_ptr<CalibrationRunner> runner;
  std::vector<Line> lines;
};

// Runs the whole quick calibration on the scripted machine three ways, all with the same expected
// output. These are: normal limits, limits reading 0 that fall back, and a single fan.
TEST(CalibrationRunner, QuickRunFollowsThePhasesAndBuildsTheCurve) {
  // Fan limits that read 0 fall back to 7826 and 2317 RPM: the same run. A single fan
  // writes 0 for the second.
  struct Case {
    std::vector<testing::FanSpec> fans;
    std::string fan1;
  } cases[] = {
      {{{2317, 7826}, {2317, 7826}}, "rpm"}, {{{0, 0}, {0, 0}}, "rpm"}, {{{2317, 7826}}, "0"}};
  for (const auto& c : cases) {
    RunnerRig rig(wholeRun, c.fans);
    const auto begun = std::chrono::steady_clock::now();
    const CalibrationData data = rig.runner->run();
    // A bound on real time: every wait of the run goes through the simulated clock.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));

    const std::vector<std::string> expected{
        "Mode: Quick (up to 17 min)",
        "Stress: CPU only",
        "Approach: fan-first with stabilization (set fan speed, wait for equilibrium)",
        "Fan levels: 100% → 80% → 60% → 45% → 29%",
        "Stabilization window: 60s, max wait: 150s/level",
        "Ambient: 26.9°C",
        "Phase 0: Cooling to baseline...",
        "Cooled to 40.0°C",
        "Phase 1: Finding baseline intensity...",
        "Finding baseline intensity for ~1°C/sec...",
        "  Attempt 1: intensity 0.010 → 1.00°C/sec (40.0→50.0°C)",
        "  Found baseline: 0.010 at 1.00°C/sec",
        "Baseline intensity: 0.010",
        "Cooled to 40.0°C",
        "Phase 2: Starting fan-level sweep...",
        "[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "[100%] Stabilized at 62.0°C (60s)",
        "[80%] Setting fans to 6260 RPM — waiting for stabilization...",
        "[80%] Stabilized at 66.0°C (60s)",
        "[60%] Setting fans to 4695 RPM — waiting for stabilization...",
        "[60%] Stabilized at 71.0°C (60s)",
        "[45%] Setting fans to 3521 RPM — waiting for stabilization...",
        "[45%] Stabilized at 77.0°C (60s)",
        "[29%] Setting fans to 2317 RPM — waiting for stabilization...",
        "[29%] Ceiling reached at 84.0°C",
        "Phase 3: Building control curve...",
        "  60°C → 29% fans",
        "  65°C → 44% fans",
        "  70°C → 65% fans",
        "  75°C → 79% fans",
        "  80°C → 91% fans",
        "  85°C → 100% fans",
    };
    EXPECT_EQ(rig.texts(), expected);

    EXPECT_EQ(data.machine, "Mac15,9");
    EXPECT_EQ(data.fans, std::int64_t(c.fans.size()));
    EXPECT_EQ(data.maxRPM, 7826);
    EXPECT_EQ(data.minRPM, 2317);
    EXPECT_EQ(data.mode, "quick");
    // Stamped before the clean-up's 2 s grace.
    EXPECT_EQ(data.calibratedAt, isoTimestamp(rig.fake.clock.now() - std::chrono::seconds(2)));
    ASSERT_EQ(data.measurements.size(), 6u);
    EXPECT_FALSE(data.validationError());

    // The log opened after the second cooldown, 16 s in; one row per sample.
    ASSERT_TRUE(rig.runner->logPath());
    EXPECT_EQ(*rig.runner->logPath(), rig.home.path() / "Library/Application Support/Orvane" /
                                          "calibration_2025-01-31T12-00-16Z.csv");
    const auto rows = rig.csvLines();
    // One header row, 30 rows for each of the four levels that settle, and one row for the minimum
    // level, which reaches the ceiling on its first sample. Constant readings settle as soon as
    // the 30-sample window is full.
    ASSERT_EQ(rows.size(), 1u + 4 * 30 + 1);
    EXPECT_EQ(rows[0], "timestamp,fan_pct,actual_temp,fan0_rpm,fan1_rpm,phase");
    // The minimum level logs as 0.30 because format2 rounds 0.296.
    const char* levels[] = {"1.00", "0.80", "0.60", "0.45", "0.30"};
    const char* temps[] = {"62.0", "66.0", "71.0", "77.0", "84.0"};
    const char* rpms[] = {"7826", "6260", "4695", "3521", "2317"};
    for (std::size_t r = 1; r < rows.size(); ++r) {
      // Rows 1 to 30 belong to level 0, rows 31 to 60 to level 1, and so on; row 121 is the
      // minimum level.
      const std::size_t level = (r - 1) / 30;
      const std::string fan1 = c.fan1 == "rpm" ? rpms[level] : c.fan1;
      EXPECT_TRUE(rows[r].starts_with("2025-01-31T12:0")) << rows[r];
      EXPECT_TRUE(rows[r].ends_with(std::string(",") + levels[level] + "," + temps[level] + "," +
                                    rpms[level] + "," + fan1 + ",stabilizing"))
          << rows[r];
    }
    EXPECT_TRUE(rig.sawManual);
    rig.expectCleanedUp();
  }
}

// Builds the curve from the quick run's sweep. 65 °C lies between (1.0, 62) and (0.8, 66): f =
// 0.85 and holding = 1.296 - 0.85, so 44%. 75 °C lies between (0.6, 71) and (0.45, 77): f = 0.5,
// so 79%.
TEST(CalibrationRunner, ControlCurveInterpolatesTheSortedSweepAndInvertsIt) {
  const float minPct = 2317.0f / 7826.0f;
  using P = CalibrationRunner::SweepPoint;
  const std::vector<P> sweep{{1.0f, 62}, {0.8f, 66}, {0.6f, 71}, {0.45f, 77}, {minPct, 84}};
  auto percents = [](const std::vector<CalibrationData::Measurement>& curve) {
    std::vector<std::pair<int, int>> out;
    for (const auto& m : curve)
      out.push_back({int(m.targetTemp), int(truncateToInt(m.holdingRPMPercent * 100.0f))});
    return out;
  };
  const std::vector<std::pair<int, int>> expected{{60, 29}, {65, 44}, {70, 65},
                                                  {75, 79}, {80, 91}, {85, 100}};
  const auto curve = CalibrationRunner::buildControlCurve(sweep, minPct);
  EXPECT_EQ(percents(curve), expected);
  // 60 °C lies below the coolest point, so f = 1 and the holding level is exactly the minimum.
  EXPECT_FLOAT_EQ(curve.front().holdingRPMPercent, minPct);
  // 85 °C lies above the hottest point, so f = minPct and the holding level is exactly 1.
  EXPECT_EQ(curve.back().holdingRPMPercent, 1.0f);
  for (const auto& m : curve) EXPECT_FALSE(m.settleTime);

  // Out of sweep order (a faster level settling warmer) gives the same curve.
  const std::vector<P> shuffled{{0.6f, 71}, {minPct, 84}, {1.0f, 62}, {0.45f, 77}, {0.8f, 66}};
  EXPECT_EQ(percents(CalibrationRunner::buildControlCurve(shuffled, minPct)), expected);

  // A single point, or none, gives no curve.
  EXPECT_TRUE(CalibrationRunner::buildControlCurve({{1.0f, 84}}, minPct).empty());
  EXPECT_TRUE(CalibrationRunner::buildControlCurve({}, minPct).empty());

  // Levels at which no temperature could be read measured nothing.
  std::vector<P> unread = sweep;
  // Negative zero fails the > 0 test as well, so both inserted levels drop out.
  unread.insert(unread.begin() + 2, {{0.7f, 0}, {0.5f, -0.0f}});
  EXPECT_EQ(percents(CalibrationRunner::buildControlCurve(unread, minPct)), expected);
  EXPECT_TRUE(
      CalibrationRunner::buildControlCurve({{1.0f, 0}, {0.8f, 0}, {minPct, 0}}, minPct).empty());
  // The one readable point left is fewer than two.
  EXPECT_TRUE(CalibrationRunner::buildControlCurve({{1.0f, 0}, {minPct, 84}}, minPct).empty());
}

// Quick mode's window is 30 samples. Alternating 70 and 70.9 deviates by 0.45 and counts as
// steady.
TEST(CalibrationRunner, StabilityNeedsAFullWindowOfSteadyReadings) {
  RunnerRig rig(wholeRun);
  auto alternating = [](float a, float b, int n) {
    std::vector<float> r;
    for (int i = 0; i < n; ++i) r.push_back(i % 2 ? b : a);
    return r;
  };
  std::vector<float> rising;
  // 0.11 °C per 2 s sample is 0.055 °C/s, just over the 0.05 slope limit.
  for (int i = 0; i < 30; ++i) rising.push_back(70.0f + 0.11f * float(i));  // 0.055 °C/s
  struct Case {
    const char* name;
    std::vector<float> readings;
    bool stable;
  } cases[] = {
      {"thirty equal", std::vector<float>(30, 70.0f), true},
      {"twenty-nine equal", std::vector<float>(29, 70.0f), false},
      {"70.0/71.0: sd exactly 0.5", alternating(70.0f, 71.0f, 30), false},
      {"70.0/70.9", alternating(70.0f, 70.9f, 30), true},
      {"rising 0.055 °C/s", rising, false},
      {"only the last thirty count",
       [&] {
         // Ten hot readings before the window do not count.
         auto r = std::vector<float>(10, 95.0f);
         r.insert(r.end(), 30, 70.0f);
         return r;
       }(),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.runner->isStabilized(c.readings), c.stable) << c.name;
}

// 0.01 at 0.1 °C/s takes the scaling branch: 0.01 / 0.1 = 0.1. 0.4 at 0.1 °C/s scales to 4, capped
// at 0.5. NaN triples the intensity: 0.03, or 0.9 capped at 0.5.
TEST(CalibrationRunner, BaselineIntensityUpdates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float intensity, rate, next;
  } cases[] = {
      {0.01f, 0.05f, 0.02f}, {0.01f, 0.4f, 0.025f}, {0.01f, 2.0f, 0.005f}, {0.01f, 20.0f, 0.001f},
      {0.01f, -1.0f, 0.02f}, {0.01f, 0.0f, 0.02f},  {0.01f, nan, 0.03f},   {0.3f, 0.05f, 0.5f},
      {0.3f, nan, 0.5f},     {0.4f, 0.1f, 0.5f},    {0.01f, 0.1f, 0.1f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(CalibrationRunner::nextBaselineIntensity(c.intensity, c.rate), c.next)
        << c.intensity << " at " << c.rate;
}

TEST(CalibrationRunner, BaselineSearchMeasuresEachAttemptUnderLoad) {
  // Attempt k reads its start 2 + 17 (k - 1) s in and its end 12 s later.
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> attempts;  // start and end temperature
    std::vector<std::string> lines;
    float result;
  } cases[] = {
      {"0.8 accepted",
       {{50, 58}},
       {"  Attempt 1: intensity 0.010 → 0.80°C/sec (50.0→58.0°C)",
        "  Found baseline: 0.010 at 0.80°C/sec"},
       0.01f},
      {"1.2 accepted",
       {{50, 62}},
       {"  Attempt 1: intensity 0.010 → 1.20°C/sec (50.0→62.0°C)",
        "  Found baseline: 0.010 at 1.20°C/sec"},
       0.01f},
      {"slow, then fast",
       {{50, 50.5f}, {50, 54}, {50, 70}, {50, 60}},
       {"  Attempt 1: intensity 0.010 → 0.05°C/sec (50.0→50.5°C)",
        "  Attempt 2: intensity 0.020 → 0.40°C/sec (50.0→54.0°C)",
        "  Attempt 3: intensity 0.050 → 2.00°C/sec (50.0→70.0°C)",
        "  Attempt 4: intensity 0.025 → 1.00°C/sec (50.0→60.0°C)",
        "  Found baseline: 0.025 at 1.00°C/sec"},
       0.025f},
      {"falling",
       {{60, 50}, {50, 60}},
       {"  Attempt 1: intensity 0.010 → -1.00°C/sec (60.0→50.0°C)",
        "  Attempt 2: intensity 0.020 → 1.00°C/sec (50.0→60.0°C)",
        "  Found baseline: 0.020 at 1.00°C/sec"},
       0.02f},
  };
  for (const auto& c : cases) {
    const auto attempts = c.attempts;
    // Gives attempt k its own start and end temperatures. The period is 17 s, starting at 2 s.
    RunnerRig rig([attempts](const Moment& m) {
      const double since = m.t - 2;
      // After the scripted attempts run out, the last pair repeats.
      const auto k = std::min(std::size_t(since < 0 ? 0 : since / 17), attempts.size() - 1);
      // A start reading falls at offset 0 and the end reading at offset 12, so `< 12` separates
      // the two.
      return std::fmod(since < 0 ? 0 : since, 17.0) < 12 ? attempts[k].first : attempts[k].second;
    });
    EXPECT_FLOAT_EQ(rig.runner->findBaselineIntensity(), c.result) << c.name;
    auto lines = rig.texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Finding baseline intensity for ~1°C/sec...");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.name;
  }

  // No change at all: the intensity doubles up to its cap and the search gives up.
  RunnerRig flat([](const Moment&) { return 50.0f; });
  EXPECT_FLOAT_EQ(flat.runner->findBaselineIntensity(), 0.5f);
  const auto lines = flat.texts();
  // The opening line, ten attempt lines and the give-up line.
  ASSERT_EQ(lines.size(), 12u);
  const char* intensities[] = {"0.010", "0.020", "0.040", "0.080", "0.160",
                               "0.320", "0.500", "0.500", "0.500", "0.500"};
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(lines[std::size_t(k) + 1], "  Attempt " + std::to_string(k + 1) + ": intensity " +
                                             intensities[k] + " → 0.00°C/sec (50.0→50.0°C)");
  EXPECT_EQ(lines[11], "  Could not converge after 10 attempts, using 0.500");
  // The 2 s settle, then ten attempts of 10 s load, 2 s grace and 5 s pause.
  EXPECT_EQ(flat.seconds(), 2 + 10 * 17.0);
}

TEST(CalibrationRunner, BaselineSearchWithoutACPUKeyUsesTheDefaultWithoutLoad) {
  // Without the CPU key the first reading is 0.
  RunnerRig rig(wholeRun, {{2317, 7826}}, CalibrationMode::quick, /*cpuKey=*/false);
  EXPECT_FLOAT_EQ(rig.runner->findBaselineIntensity(), 0.02f);
  EXPECT_EQ(rig.texts(),
            (std::vector<std::string>{"Finding baseline intensity for ~1°C/sec...",
                                      "  Can't read temperature, using default intensity 0.02"}));
  // Only the initial 2 s settle was slept, so no load was started or stopped.
  EXPECT_EQ(rig.fake.clock.sleptTotal(), std::chrono::seconds(2)) << "no attempt ran";
  EXPECT_EQ(rig.runner->runningLoadThreads(), 0);
}

TEST(CalibrationRunner, CooldownPollsEveryTwoSecondsUpToSixtyTimes) {
  // Polls at 0, 2, 4, 6 and 8 s read 50; the poll at 10 s reads 44.9 and ends the wait.
  RunnerRig warm([](const Moment& m) { return m.t < 10 ? 50.0f : 44.9f; });
  warm.runner->waitForCooldown(45);
  EXPECT_EQ(warm.texts(), std::vector<std::string>{"Cooled to 44.9°C"});
  EXPECT_EQ(warm.seconds(), 10);

  // 45 is not below 45, so all 60 polls run, 2 s apart, and no line is sent.
  RunnerRig hot([](const Moment&) { return 45.0f; });
  hot.runner->waitForCooldown(45);
  EXPECT_TRUE(hot.texts().empty());
  EXPECT_EQ(hot.seconds(), 120);
}

// Checks which temperature at the first sweep level stops the run, and where. A stop at the first
// level leaves one point and so no curve. In the last case, points (1.0, 83.9) and (0.8, 84) put
// every target up to 80 °C below 83.9, which gives 29%. 85 °C maps to f = 0.8, giving 1.296 - 0.8,
// or 49%.
TEST(CalibrationRunner, SafetyAndCeilingStopsEndTheSweep) {
  struct Case {
    const char* name;
    float firstLevelTemp, secondLevelTemp;
    std::vector<std::string> sweep;  // from the 100% setting line to Phase 3
    std::size_t curvePoints;
  } cases[] = {
      {"ceiling at the first level",
       84.0f,
       0,
       {"[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "[100%] Ceiling reached at 84.0°C", "Phase 3: Building control curve..."},
       0},
      {"safety at the first level",
       90.0f,
       0,
       {"[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "[100%] Safety at 90°C — maxing fans, skipping lower levels",
        "Phase 3: Building control curve..."},
       0},
      {"89.9 is a ceiling",
       89.9f,
       0,
       {"[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "[100%] Ceiling reached at 89.9°C", "Phase 3: Building control curve..."},
       0},
      {"83.9 settles, then safety at the second level",
       83.9f,
       90.0f,
       {"[100%] Setting fans to 7826 RPM — waiting for stabilization...",
        "[100%] Stabilized at 83.9°C (60s)",
        "[80%] Setting fans to 6260 RPM — waiting for stabilization...",
        "[80%] Safety at 90°C — maxing fans, skipping lower levels",
        "Phase 3: Building control curve...", "  60°C → 29% fans", "  65°C → 29% fans",
        "  70°C → 29% fans", "  75°C → 29% fans", "  80°C → 29% fans", "  85°C → 49% fans"},
       6},
  };
  for (const auto& c : cases) {
    const float first = c.firstLevelTemp, second = c.secondLevelTemp;
    RunnerRig rig([first, second](const Moment& m) {
      if (!m.manual) return m.t >= 3 && m.t < 15 ? 50.0f : 40.0f;
      // Only the 100% level sees the case's first temperature. Later levels see the second, or 80
      // when none is given.
      return m.fraction >= 0.99f ? first : (second > 0 ? second : 80.0f);
    });
    float maxTargetAfterSafety = 0;
    bool safetySeen = false;
    // Records the highest fan 0 target written after the safety line, to show setMax reached the
    // fan's maximum.
    rig.hook = [&](EmulatedMachine& m, const Moment&) {
      if (safetySeen)
        maxTargetAfterSafety =
            std::max(maxTargetAfterSafety, platform::keyFloatValue(*m.find("F0Tg")).value_or(0));
    };
    rig.runner->onProgress = [&](const std::string& line) {
      if (line.find("Safety at") != std::string::npos) safetySeen = true;
      rig.lines.push_back({rig.seconds(), line});
    };
    const CalibrationData data = rig.runner->run();
    EXPECT_EQ(data.measurements.size(), c.curvePoints) << c.name;
    auto lines = rig.lines;
    auto from = std::find_if(lines.begin(), lines.end(),
                             [](const Line& l) { return l.text.starts_with("[100%] Setting"); });
    std::vector<std::string> sweep;
    for (auto it = from; it != lines.end(); ++it) sweep.push_back(it->text);
    EXPECT_EQ(sweep, c.sweep) << c.name;
    const auto safety = std::find_if(lines.begin(), lines.end(), [](const Line& l) {
      return l.text.find("Safety at") != std::string::npos;
    });
    if (safety != lines.end()) {
      EXPECT_EQ(maxTargetAfterSafety, 7826.0f) << "fans at maximum after a safety stop";
      // The unlock's 0.5 s, the 30 s pause, then the stop's 2 s grace before the curve.
      const auto phase3 = std::find_if(lines.begin(), lines.end(),
                                       [](const Line& l) { return l.text.starts_with("Phase 3"); });
      // The elapsed time pins the 30 s pause as part of the safety stop.
      EXPECT_EQ(phase3->t - safety->t, 32.5);
    }
    rig.expectCleanedUp();
  }
}

TEST(CalibrationRunner, ALevelThatNeverSettlesTimesOutWithTheMeanOfTheLastWindow) {
  // Readings alternate 70 and 72: never stable; 75 samples in 150 s.
  RunnerRig rig([](const Moment& m) {
    if (!m.manual) return m.t >= 3 && m.t < 15 ? 50.0f : 40.0f;
    // Switches every 2 s, in step with the samples, so readings alternate 70 and 72. Their
    // deviation of 1 °C is never steady. The 150 s limit takes 75 samples, and the last 30 average
    // 71.
    return std::fmod(m.t, 4.0) < 2 ? 70.0f : 72.0f;
  });
  rig.runner->run();
  const auto lines = rig.texts();
  const auto timeout = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[100%] Timeout");
  });
  ASSERT_NE(timeout, lines.end());
  EXPECT_EQ(*timeout, "[100%] Timeout — best estimate: 71.0°C (150s)");
}

TEST(CalibrationRunner, EveryFailureEndsTheRunThroughCleanup) {
  struct Case {
    const char* name;
    std::function<void(RunnerRig&)> arrange;
    std::string error;
    bool logOpened;
  } cases[] = {
      {"fan count unreadable",
       [](RunnerRig& rig) {
         // The fan count is the run's first read, so the run fails before the log opens.
         auto m = rig.fake.smc.machine();
         m.find("FNum")->failRead = true;
         rig.fake.smc.setMachine(m);
       },
       "Failed to read SMC key: FNum", false},
      {"hand-back after the baseline search",
       [](RunnerRig& rig) {
         // Breaks the fan count just before the fans are reset to automatic after the search, so
         // the run fails before the log opens.
         rig.runner->onProgress = [&rig](const std::string& line) {
           if (!line.starts_with("Baseline intensity: ")) return;
           auto m = rig.fake.smc.machine();
           m.find("FNum")->failRead = true;
           rig.fake.smc.setMachine(m);
         };
       },
       "Failed to read SMC key: FNum", false},
      {"fan setting at a level",
       [](RunnerRig& rig) {
         auto m = rig.fake.smc.machine();
         // Fan 1 refuses its mode write, so setting the fans at the first level fails after the
         // log has opened. The error text is not pinned.
         m.find("F1md")->refuseWrite = true;
         rig.fake.smc.setMachine(m);
       },
       "", true},
      {"fans to maximum after a safety stop",
       [](RunnerRig& rig) {
         // Every sweep sample reads 95, which triggers the safety stop. The hook then refuses fan
         // 0's target writes, so the move to maximum fails.
         rig.script = [](const Moment& m) {
           return m.manual ? 95.0f : (m.t >= 3 && m.t < 15 ? 50.0f : 40.0f);
         };
         rig.hook = [](EmulatedMachine& m, const Moment& now) {
           if (now.manual) m.find("F0Tg")->refuseWrite = true;
         };
       },
       "Failed to write SMC key: F0Tg. Run with sudo.", true},
  };
  for (const auto& c : cases) {
    RunnerRig rig(wholeRun);
    c.arrange(rig);
    std::string error = "(none)";
    try {
      rig.runner->run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_NE(error, "(none)") << c.name;
    EXPECT_EQ(rig.runner->logPath().has_value(), c.logOpened) << c.name;
    if (c.logOpened) {
      EXPECT_TRUE(std::filesystem::exists(*rig.runner->logPath()));
    }
    // Cleanup's hand-back can only work where the fan count reads.
    auto m = rig.fake.smc.machine();
    m.find("FNum")->failRead = false;
    rig.fake.smc.setMachine(m);
    // Clears the injected refusals so the clean-up check sees the fans as cleanup left them.
    rig.hook = nullptr;
    rig.expectCleanedUp();
  }
}

// Combines refused writes with the point where they start. Outcomes: a refused unlock; a refused
// hand-back alone or after that unlock; and a stop closing the fans' gate mid-sweep. The run's
// error must carry exactly the texts that apply.
TEST(CalibrationRunner, CleanupChecksItsHandBackAndSaysWhenTheFansAreStillTaken) {
  const std::string unlockError =
      "Fan unlock failed: Timed out setting fan 1 to manual mode. Run with sudo.";
  const std::string stuck = handBackFailure("Failed to write SMC key: F0md. Run with sudo.");
  // From the progress line `line` on: with `refuseFan1` fan 1's mode key refuses its writes
  // (the first level's unlock times out at fan 1), with `stuckFan0` fan 0's refuses them
  // once it reads manual.
  struct Case {
    const char* name;
    const char* line;
    bool refuseFan1;
    bool stuckFan0;
    bool stop;  // a stop's hand-back closes the fans' gate at `line`
    std::string error;
  } cases[] = {
      {"unlock refused, hand-back lands", "[100%] Setting", true, false, false, unlockError},
      {"unlock refused, hand-back refused", "[100%] Setting", true, true, false,
       unlockError + "\n" + stuck},
      {"whole run, hand-back refused", "Phase 3:", false, true, false, stuck},
      {"stop", "[80%] Setting", false, false, true, FanWritesClosed().what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerRig rig(wholeRun);
    bool armed = false;
    rig.runner->onProgress = [&](const std::string& line) {
      if (!line.starts_with(c.line)) return;
      armed = true;
      // The stop hands the fans back itself. The runner's next fan write then fails with
      // FanWritesClosed, which cleanup does not report again.
      if (c.stop) rig.fans->closeAndHandBack();
    };
    rig.hook = [&](EmulatedMachine& m, const Moment& now) {
      if (!armed) return;
      if (c.refuseFan1) m.find("F1md")->refuseWrite = true;
      if (c.stuckFan0 && now.manual) m.find("F0md")->refuseWrite = true;
    };
    std::string error = "(none)";
    try {
      rig.runner->run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(rig.sawManual) << "the fans were taken";
    // Fan 0 stays manual only in the cases where its hand-back is refused.
    EXPECT_EQ(rig.fanMode(0), c.stuckFan0 ? 1 : 0);
    // The event log says the fans were reset only when they were: after the baseline
    // search's two hand-backs, by the cleanup or the stop.
    const auto entries = testing::eventLogEntries(rig.home.path() / "Library/Logs/Orvane");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "[FAN] Reset to Apple defaults"),
              c.stuckFan0 ? 2 : 3);
  }
}

// An existing symlink at the exact name the log takes at 16 s makes creation fail. Nothing is
// written through the link.
TEST(CalibrationRunner, LogCreatedAsANewFileNeverThroughAnEntryAtItsName) {
  RunnerRig rig(wholeRun);
  const auto dir = rig.home.path() / "Library/Application Support/Orvane";
  std::filesystem::create_directories(dir);
  const auto victim = rig.home.path() / "victim";
  testing::writeTextFile(victim, "keep me");
  std::filesystem::create_symlink(victim, dir / "calibration_2025-01-31T12-00-16Z.csv");
  std::string error;
  try {
    rig.runner->run();
  } catch (const std::filesystem::filesystem_error& e) {
    error = e.code().message();
  }
  // The creation error is "file exists", passed on as a filesystem_error.
  EXPECT_EQ(error, std::strerror(EEXIST));
  EXPECT_EQ(testing::fileText(victim), "keep me");
  // No path is recorded for a log that was never created.
  EXPECT_FALSE(rig.runner->logPath());
  // The log opens before the sweep, so no fan was ever set manual.
  EXPECT_TRUE(rig.sawManual == false);
  rig.expectCleanedUp();
}

TEST(CalibrationRunner, DowngradeComparesTheSavedModeRank) {
  testing::TempDir home;
  testing::FakePlatform fake;
  fake.system.home = home.path();
  QXLogger log(home.path() / "logs", fake.clock);
  // With nothing saved, no mode is a downgrade.
  EXPECT_FALSE(CalibrationRunner::wouldDowngrade(CalibrationMode::quick, fake.system, log));
  CalibrationData saved{"Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", "standard", {}};
  saved.save(fake.system);
  // Standard ranks 2, so only quick is lower; equal and higher modes pass.
  EXPECT_TRUE(CalibrationRunner::wouldDowngrade(CalibrationMode::quick, fake.system, log));
  EXPECT_FALSE(CalibrationRunner::wouldDowngrade(CalibrationMode::standard, fake.system, log));
  EXPECT_FALSE(CalibrationRunner::wouldDowngrade(CalibrationMode::optimized, fake.system, log));
}

}  // namespace
}  // namespace orvane
