/*
 * Drives a whole calibration. run() wraps runPhases() and always goes through cleanup()
 * afterwards. runPhases cools the machine, searches for a load intensity that heats the CPU by
 * about 1 °C/s, and opens the CSV log. It then holds that load while it sets the fans to each of
 * five levels. At each level it samples the peak CPU temperature every 2 s until the reading is
 * steady, crosses a limit, or the level's time runs out. The settled temperatures go to
 * buildControlCurve. tookFans_ tells cleanup whether fan hand-back errors belong to this run.
 * csvHandle_ stays closed until openCSV, so rows written before then are dropped.
 */
#include "core/calibration_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/sensor_keys.h"
#include "core/text_format.h"
#include "platform/posix/home_directory.h"

namespace orvane {
namespace {

// Target temperatures of the six points of every curve built.
constexpr std::array<float, 6> controlCurveTemps{60, 65, 70, 75, 80, 85};
// Cooldowns end once the peak CPU reading falls below this.
constexpr float cooldownLimit = 45.0f;
// A sample at or above this sets the fans to maximum and ends the sweep.
constexpr float safetyTemp = 90.0f;
// A sample at or above this ends the sweep. It is also the temperature recorded for the level that
// stopped the sweep, safety stops included.
constexpr float ceilingTemp = 84.0f;
// At 2 s per poll, a cooldown gives up after about 120 s.
constexpr int cooldownPolls = 60;
constexpr int baselineAttempts = 10;
constexpr float sampleSeconds = 2.0f;

// The mean of the last `count` readings, summed oldest first.
float meanOfLast(const std::vector<float>& readings, std::size_t count) {
  float sum = 0;
  // The caller must pass 0 < count <= size. With 40 readings and count 30 this sums indices 10 to
  // 39.
  for (std::size_t i = readings.size() - count; i < readings.size(); ++i) sum += readings[i];
  return sum / float(count);
}

}  // namespace

CalibrationRunner::CalibrationRunner(std::shared_ptr<FanControl> fans, CalibrationMode m,
                                     CalibrationStressType type, platform::Platform& platform)
    : fanControl_(std::move(fans)), mode_(m), stressType_(type), platform_(platform) {}

CalibrationRunner::~CalibrationRunner() {
  // Clears the shared flag under its lock. The threads share ownership of stress_, so they can
  // still read it after the runner is gone.
  std::lock_guard guard(stress_->lock);
  stress_->running = false;
}

void CalibrationRunner::send(const std::string& line) {
  // Lines are simply dropped when no callback is set.
  if (onProgress) onProgress(line);
}

void CalibrationRunner::sleepSeconds(double seconds) {
  // Fractional seconds go through the platform clock, so a simulated clock advances without real
  // waiting.
  platform_.clock->sleepFor(
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
}

// Any error reading the fan status gives 0. Callers treat 0 as "no reading", never as a
// temperature.
float CalibrationRunner::peakCPUTemp() {
  try {
    return peakTemperature(fanControl_->status().temperatures, cpuKeyPrefixes);
  } catch (const std::exception&) {
    return 0.0f;
  }
}

void CalibrationRunner::waitForCooldown(float below) {
  for (int poll = 0; poll < cooldownPolls; ++poll) {
    const float temp = peakCPUTemp();
    // The 0 of an unreadable sensor does not count as cool. After the last poll the method returns
    // with no message, and the run goes on.
    if (temp > 0 && temp < below) {
      send("Cooled to " + format1(temp) + "°C");
      return;
    }
    sleepSeconds(2);
  }
}

float CalibrationRunner::nextBaselineIntensity(float intensity, float rate) {
  float next = intensity;
  if (rate < 0.1f) {
    next = 2 * intensity;
  } else if (rate >= 0.1f) {
    next = intensity * (1 / rate);
    if (next <= 0.001f) next = 0.001f;
  } else {  // not a number
    next = 3 * intensity;
  }
  return std::min(next, 0.5f);
}

float CalibrationRunner::findBaselineIntensity() {
  send("Finding baseline intensity for ~1°C/sec...");
  try {
    // A failing reset is ignored here; the search still runs with the fans as they are.
    fanControl_->resetAuto();
  } catch (const std::exception&) {
  }
  // Lets the fans settle before the first reading.
  sleepSeconds(2);

  float intensity = 0.01f;
  for (int attempt = 1; attempt <= baselineAttempts; ++attempt) {
    const float start = peakCPUTemp();
    // An unreadable sensor ends the search before any load starts, so no load thread is left
    // running.
    if (start == 0) {
      send("  Can't read temperature, using default intensity 0.02");
      return 0.02f;
    }
    startStress(intensity);
    sleepSeconds(10);
    stopStress();
    const float end = peakCPUTemp();
    // The temperature change over the 10 s under load. The start reading is taken before the load
    // starts; the end reading comes after stopStress's 2 s grace.
    const float rate = (end - start) / 10;
    send("  Attempt " + std::to_string(attempt) + ": intensity " + format3(intensity) + " → " +
         format2(rate) + "°C/sec (" + format1(start) + "→" + format1(end) + "°C)");
    // Inclusive band: exactly 0.80 and 1.20 °C/s are both accepted.
    if (rate >= 0.8f && rate <= 1.2f) {
      send("  Found baseline: " + format3(intensity) + " at " + format2(rate) + "°C/sec");
      return intensity;
    }
    intensity = nextBaselineIntensity(intensity, rate);
    // The pause between attempts. With the 10 s load and the 2 s grace, attempt k starts 17 s
    // after attempt k-1.
    sleepSeconds(5);
  }
  // Reports the intensity after the last update, not the last one tried. A search that saw no
  // change at all ends at 0.5.
  send("  Could not converge after " + std::to_string(baselineAttempts) + " attempts, using " +
       format3(intensity));
  return intensity;
}

// Steady means two things over the last `window` readings. Their population standard deviation
// must be below 0.5 °C. Their least-squares slope per sample, times 0.5 to give °C/s at one sample
// every 2 s, must be below 0.05 in size. Readings alternating 70 and 71 have a deviation of
// exactly 0.5 and fail the strict test. Readings rising 0.11 per sample climb 0.055 °C/s and fail
// too.
bool CalibrationRunner::isStabilized(const std::vector<float>& readings) const {
  const auto window = std::size_t(stabilizationWindowSize(mode_));
  // Fewer readings than a full window are never steady.
  if (readings.size() < window) return false;
  const std::size_t first = readings.size() - window;
  const float n = float(window);
  const float mean = meanOfLast(readings, window);
  float squares = 0;
  for (std::size_t i = 0; i < window; ++i) {
    const float d = readings[first + i] - mean;
    squares += d * d;
  }
  const float sd = std::sqrt(squares / n);
  // The sample indices 0 to n-1 are centred on their mean, so sxy and sxx give the slope directly.
  const float xMean = (n - 1) * 0.5f;
  float sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < window; ++i) {
    const float dx = float(i) - xMean;
    sxy += (readings[first + i] - mean) * dx;
    sxx += dx * dx;
  }
  if (sxx > 0) return sd < 0.5f && std::fabs(sxy / sxx * 0.5f) < 0.05f;
  return sd < 0.5f;
}

// The sweep points are sorted by settled temperature. For each target temperature the method
// interpolates the fan fraction that settled there. Below the coolest point it takes that point's
// fraction, and above the hottest it takes the hottest point's fraction. The curve then mirrors
// that fraction as (1 + minPct) - f, clamped to [minPct, 1]. For example, 70 °C lies between (0.8,
// 66) and (0.6, 71): f = 0.64 and holding = 1.296 - 0.64 = 0.656.
std::vector<CalibrationData::Measurement> CalibrationRunner::buildControlCurve(
    std::vector<SweepPoint> points, float minPct) {
  std::vector<CalibrationData::Measurement> curve;
  // A level whose temperature could not be read settled "at 0 °C": it measured nothing.
  std::erase_if(points, [](const SweepPoint& p) { return !(p.equilTemp > 0); });
  // One usable point cannot be interpolated, so it gives an empty curve.
  if (points.size() < 2) return curve;
  // A stable sort keeps sweep order among equal temperatures. A faster level that settled warmer
  // lands wherever its temperature puts it.
  std::stable_sort(points.begin(), points.end(), [](const SweepPoint& a, const SweepPoint& b) {
    return a.equilTemp < b.equilTemp;
  });
  for (float t : controlCurveTemps) {
    float f = points.back().fanPct;
    if (t <= points.front().equilTemp) {
      f = points.front().fanPct;
    } else if (t < points.back().equilTemp) {
      for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto& a = points[i];
        const auto& b = points[i + 1];
        if (a.equilTemp <= t && t <= b.equilTemp) {
          // Straight-line interpolation between the bracketing pair. The break keeps the first
          // pair that brackets t.
          f = a.fanPct + (t - a.equilTemp) / (b.equilTemp - a.equilTemp) * (b.fanPct - a.fanPct);
          break;
        }
      }
    }
    // Mirrored so the coolest target gets the least fan: f = 1 gives minPct, and f = minPct gives
    // 1.
    float holding = (1 + minPct) - f;
    if (holding <= minPct) holding = minPct;
    if (holding > 1) holding = 1;
    // No settle time is measured for the built curve.
    curve.push_back({t, holding, std::nullopt});
  }
  return curve;
}

void CalibrationRunner::openCSV() {
  // Creates the calibration data folder under the home directory if it is not there yet.
  const platform::Folder folder = platform::HomeDirectory(*platform_.system)
                                      .makeFolders(CalibrationData::homeRelativeDirectory);
  // One file per run, named after the time it opens.
  const std::string name =
      "calibration_" + isoTimestampForFileName(platform_.clock->now()) + ".csv";
  // Root writes here into the user's home: a new regular file, never through an entry that
  // stands at the name already.
  csvHandle_ = folder.createNewFile(name);
  // Set only after the file was created, so a failed creation leaves logPath() empty.
  logPath_ = folder.path() / name;
  // The header row comes first; each sample row follows it in the same column order.
  csvWrite("timestamp,fan_pct,actual_temp,fan0_rpm,fan1_rpm,phase");
}

void CalibrationRunner::csvWrite(const std::string& line) {
  // Before openCSV, and after cleanup has closed the handle, rows are dropped silently.
  if (!csvHandle_.isOpen()) return;
  // A line that cannot be written whole is taken back: the log ends at its last whole row.
  if (const std::error_code error = csvHandle_.writeRecord(line + "\n"))
    throw std::filesystem::filesystem_error("Couldn't write file", logPath_.value_or(""), error);
}

// Stops the load before handing the fans back. This order keeps the machine from heating under a
// load while the fans go back to automatic. The CSV handle is closed on every path.
std::optional<std::string> CalibrationRunner::cleanup() {
  stopStress();
  std::optional<std::string> failure;
  try {
    fanControl_->handBack();
  } catch (const FanWritesClosed&) {
    // A stop closed the gate: its own hand-back, which it reports, comes instead.
  } catch (const std::exception& e) {
    // Fans this run never took are not its to report.
    if (tookFans_) failure = e.what();
  }
  // Reset whether or not the hand-back worked, so a later cleanup does not report it again.
  tookFans_ = false;
  csvHandle_.close();
  return failure;
}

// Every outcome of runPhases, results and exceptions alike, passes through cleanup before run
// returns or throws. A hand-back failure wins over a plain rethrow: its text is combined with the
// run's own error into one runtime_error. With no hand-back failure, the original exception is
// rethrown unchanged.
CalibrationData CalibrationRunner::run() {
  std::optional<CalibrationData> result;
  std::exception_ptr error;
  try {
    result = runPhases();
  } catch (...) {
    error = std::current_exception();
  }
  if (const auto handBack = cleanup()) {
    // The user learns both what ended the run and that the fans are still taken.
    std::string text = handBackFailure(*handBack);
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const OrvaneError& e) {
        // A fan write that could not hand back what it took has said so already.
        text = e.takenFans() == OrvaneError::TakenFans::stillTaken ? std::string(e.what())
                                                                   : e.what() + ("\n" + text);
      } catch (const std::exception& e) {
        text = e.what() + ("\n" + text);
      } catch (...) {
      }
    }
    throw std::runtime_error(text);
  }
  if (error) std::rethrow_exception(error);
  // result is set whenever no error was caught.
  return std::move(*result);
}

// Reads the fan limits and announces the plan. It then runs the phases in order: cooldown,
// baseline search, a second cooldown with the fans back in automatic, opening the log, the sweep
// and the curve. Every wait goes through sleepSeconds, so the whole run follows the platform
// clock.
CalibrationData CalibrationRunner::runPhases() {
  const int fans = fanControl_->fanCount();
  const FanInfo fan0 = fanControl_->fanInfo(0);
  // A limit the fan reports as 0 falls back to the fixed value.
  const float maxRPM = fan0.maxRPM > 0 ? fan0.maxRPM : fallbackMaxRPM;
  const float minRPM = fan0.minRPM > 0 ? fan0.minRPM : fallbackMinRPM;
  // With 2317 and 7826 RPM this is about 0.296. The plan line truncates it to 29%, and a CSV row
  // rounds it to 0.30.
  const float minPct = minRPM / maxRPM;
  const std::string machine = platform_.system->machineModel();
  // Descending fan fractions, ending at the fan's own minimum, so the sweep moves from the most
  // cooling to the least.
  const std::array<float, 5> levels{1.0f, 0.8f, 0.6f, 0.45f, minPct};
  const auto window = std::size_t(stabilizationWindowSize(mode_));

  send("Mode: " + std::string(description(mode_)));
  send("Stress: " + std::string(description(stressType_)));
  send("Approach: fan-first with stabilization (set fan speed, wait for equilibrium)");
  std::string levelText;
  for (float level : levels)
    levelText += (levelText.empty() ? "" : " → ") + truncatedText(level * 100.0f) + "%";
  send("Fan levels: " + levelText);
  // Samples are 2 s apart, so quick's 30-sample window is announced as 60s.
  send("Stabilization window: " + std::to_string(window * 2) +
       "s, max wait: " + std::to_string(maxWaitPerLevel(mode_)) + "s/level");

  try {
    const auto status = fanControl_->status();
    // Only the first key with the ambient prefix is considered. A non-positive value there gives
    // no line, and no later key is tried.
    for (const auto& [key, value] : status.temperatures) {
      if (!key.starts_with(ambientKeyPrefix)) continue;
      if (value > 0) send("Ambient: " + format1(value) + "°C");
      break;
    }
  } catch (const std::exception&) {
  }

  send("Phase 0: Cooling to baseline...");
  waitForCooldown(cooldownLimit);

  send("Phase 1: Finding baseline intensity...");
  const float intensity = findBaselineIntensity();
  send("Baseline intensity: " + format3(intensity));
  // The search may end with the load still running. Stopping it, resetting the fans and cooling
  // again gives every run the same cool start for the sweep.
  stopStress();
  fanControl_->resetAuto();
  waitForCooldown(cooldownLimit);

  // The log opens before any fan is set. A failure to create it ends the run before the fans are
  // ever taken.
  openCSV();

  send("Phase 2: Starting fan-level sweep...");
  startStress(intensity);
  std::vector<SweepPoint> points;
  for (float level : levels) {
    float rpm = maxRPM * level;
    // The last level is minRPM / maxRPM, so its product can fall just below minRPM through
    // rounding. The clamp pins it there.
    if (rpm <= minRPM) rpm = minRPM;
    const std::string tag = "[" + truncatedText(level * 100.0f) + "%] ";
    send(tag + "Setting fans to " + truncatedText(rpm) + " RPM — waiting for stabilization...");
    // Set before the write, so a write that fails partway still has its hand-back errors reported
    // by cleanup.
    tookFans_ = true;
    fanControl_->setAllFans(rpm);

    const auto deadline = platform_.clock->now() + std::chrono::seconds(maxWaitPerLevel(mode_));
    std::vector<float> readings;
    bool settled = false;
    bool sweepEnded = false;
    // Each pass reads once, logs a row, then checks safety, ceiling and stability in that order.
    while (platform_.clock->now() < deadline) {
      const float temp = peakCPUTemp();
      readings.push_back(temp);
      const float rpm0 = fanControl_->fanInfo(0).actualRPM;
      // A single-fan machine logs 0 for the second fan.
      const float rpm1 = fans >= 2 ? fanControl_->fanInfo(1).actualRPM : 0.0f;
      csvWrite(isoTimestamp(platform_.clock->now()) + "," + format2(level) + "," + format1(temp) +
               "," + truncatedText(rpm0) + "," + truncatedText(rpm1) + ",stabilizing");
      // Checked before the ceiling, which every safety reading also passes. Only here are the fans
      // maxed and given 30 s before the curve is built.
      if (temp >= safetyTemp) {
        send(tag + "Safety at " + format0(temp) + "°C — maxing fans, skipping lower levels");
        fanControl_->setMax();
        sleepSeconds(30);
        points.push_back({level, ceilingTemp});
        sweepEnded = true;
        break;
      }
      if (temp >= ceilingTemp) {
        send(tag + "Ceiling reached at " + format1(temp) + "°C");
        points.push_back({level, ceilingTemp});
        sweepEnded = true;
        break;
      }
      // The current reading is already in `readings`, so a level can settle on the sample that
      // fills its window.
      if (isStabilized(readings)) {
        const float m = meanOfLast(readings, window);
        // Elapsed time is shown as samples times 2, e.g. 30 samples as 60s.
        send(tag + "Stabilized at " + format1(m) + "°C (" + std::to_string(readings.size() * 2) +
             "s)");
        points.push_back({level, m});
        settled = true;
        break;
      }
      sleepSeconds(sampleSeconds);
    }
    // Once a limit was hit, the slower levels are skipped; they would only run hotter.
    if (sweepEnded) break;
    if (!settled) {
      // The estimate is the mean of up to one window of the latest readings. A level with no
      // readings at all takes a fresh reading instead.
      const std::size_t c = std::min(window, readings.size());
      const float estimate = c > 0 ? meanOfLast(readings, c) : peakCPUTemp();
      send(tag + "Timeout — best estimate: " + format1(estimate) + "°C (" +
           std::to_string(readings.size() * 2) + "s)");
      points.push_back({level, estimate});
    }
  }

  // The load is stopped before the curve is built. cleanup stops it again, so every path ends
  // unloaded.
  stopStress();
  send("Phase 3: Building control curve...");
  auto measurements = buildControlCurve(points, minPct);
  for (const auto& m : measurements)
    send("  " + truncatedText(m.targetTemp) + "°C → " +
         truncatedText(m.holdingRPMPercent * 100.0f) + "% fans");

  // The timestamp is taken here, before cleanup's stop and its 2 s grace.
  return CalibrationData{machine,
                         fans,
                         truncateToInt(maxRPM),
                         truncateToInt(minRPM),
                         isoTimestamp(platform_.clock->now()),
                         std::string(rawValue(mode_)),
                         std::move(measurements)};
}

// False when no calibration is saved or it cannot be loaded. True only when the saved rank is
// strictly higher, so rerunning at the same mode is not a downgrade.
bool CalibrationRunner::wouldDowngrade(CalibrationMode m, platform::SystemInfo& system,
                                       QXLogger& log) {
  const auto saved = CalibrationData::load(system, log);
  return saved && rank(m) < saved->modeRank();
}

}  // namespace orvane
