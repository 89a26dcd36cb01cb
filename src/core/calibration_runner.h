#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/calibration_data.h"
#include "core/calibration_mode.h"
#include "core/fan_control.h"
#include "core/logger.h"
#include "platform/gpu_device.h"
#include "platform/platform.h"
#include "platform/posix/file_io.h"

namespace orvane {

// The compute kernel of the GPU load, compiled at run time.
extern const std::string_view stressKernelSource;

// One calibration of the machine's cooling: cool down, find a load that heats the CPU by
// about 1 °C/s, hold it while the fans step through five levels, and turn the temperatures
// each level settled at into a control curve. Progress goes to `onProgress`, one line at a
// time, on the thread that calls `run`; every sample lands in a CSV log beside the
// calibration file. Every wait goes through the platform's clock.
//
// One thread drives a runner. Its load threads share with it only the running flag (and
// the objects each one was handed), which they own jointly with it: they are detached, and
// a runner destroyed, or a process ending, while one still finishes its pass is safe.
class CalibrationRunner {
 public:
  // A pair (fan level as a fraction of the maximum RPM, temperature it settled at).
  struct SweepPoint {
    float fanPct;
    float equilTemp;
  };

  CalibrationRunner(std::shared_ptr<FanControl> fanControl, CalibrationMode mode,
                    CalibrationStressType stressType, platform::Platform& platform);
  // Tells any load threads still running to end; does not wait for them.
  ~CalibrationRunner();
  CalibrationRunner(const CalibrationRunner&) = delete;
  CalibrationRunner& operator=(const CalibrationRunner&) = delete;

  // Receives every progress line; none drops them.
  std::function<void(const std::string&)> onProgress;
  // The CSV log of the most recent run, once it has been opened.
  const std::optional<std::filesystem::path>& logPath() const { return logPath_; }

  // The whole calibration (tens of minutes). Every end of it stops the load, hands the
  // fans back to the system and closes the CSV log; a failure is passed on after that. A
  // CSV row that cannot be written ends the run with std::filesystem::filesystem_error
  // naming the log. When fans the run set cannot be handed back, the run fails with a
  // std::runtime_error whose text is the run's own error, if any, a line end, and
  // handBackFailure of the SMC's error; not when a stop closed the fans' gate (the stop
  // hands back and reports).
  CalibrationData run();

  // Whether a saved calibration was run at a higher mode than `mode`.
  static bool wouldDowngrade(CalibrationMode mode, platform::SystemInfo& system, QXLogger& log);

  // The steps of a run, reachable for tests.
  float peakCPUTemp();
  void waitForCooldown(float below);
  float findBaselineIntensity();
  // The next intensity of the baseline search after `intensity` heated at `rate` °C/s.
  static float nextBaselineIntensity(float intensity, float rate);
  bool isStabilized(const std::vector<float>& readings) const;
  // The six-point curve from the sweep; levels whose temperature could not be read (0) take
  // no part, and fewer than two usable levels give no curve.
  static std::vector<CalibrationData::Measurement> buildControlCurve(
      std::vector<SweepPoint> rawData, float minPct);

  // The load. `startStress` returns at once; `stopStress` clears the flag and waits the
  // fixed 2 s grace in which the load threads end.
  void startStress(float intensity);
  void stopStress();

  // What the load is doing, for tests: the threads started since the last stopStress, the
  // load threads of any period still running, and the GPU objects.
  std::size_t stressThreadCount() const { return stressThreads_.size(); }
  int runningLoadThreads() const { return stress_->live.load(); }
  // The same count, readable after the runner has gone.
  std::shared_ptr<const std::atomic<int>> loadThreadCounter() const {
    return {stress_, &stress_->live};
  }
  std::int64_t gpuElementCount() const { return gpuElementCount_; }
  bool hasGPUObjects() const { return gpuDevice_ || gpuPipeline_ || gpuQueue_ || gpuBuffer_; }

 private:
  // The running flag and its lock, owned jointly by the runner and its load threads. Each
  // start begins a new period, so a thread of an earlier period that has not yet seen the
  // flag clear still ends instead of joining the new load.
  struct StressState {
    std::mutex lock;
    bool running = false;
    std::uint64_t period = 0;
    std::atomic<int> live{0};
    bool keepGoing(std::uint64_t ownPeriod);
  };

  void startGPUStress(float intensity);
  bool startThread(std::function<void()> body);
  void send(const std::string& line);
  void sleepSeconds(double seconds);
  void openCSV();
  void csvWrite(const std::string& line);
  // Stops the load, hands the fans back and closes the CSV log; the hand-back's error when
  // fans this run set may still be under manual control.
  std::optional<std::string> cleanup();
  CalibrationData runPhases();

  std::shared_ptr<FanControl> fanControl_;
  CalibrationMode mode_;
  CalibrationStressType stressType_;
  platform::Platform& platform_;
  std::vector<std::thread::id> stressThreads_;
  std::shared_ptr<StressState> stress_ = std::make_shared<StressState>();
  std::optional<std::filesystem::path> logPath_;
  platform::FileHandle csvHandle_;
  std::shared_ptr<platform::GPUDevice> gpuDevice_;
  std::shared_ptr<platform::GPUComputePipelineState> gpuPipeline_;
  std::shared_ptr<platform::GPUCommandQueue> gpuQueue_;
  std::shared_ptr<platform::GPUBuffer> gpuBuffer_;
  std::int64_t gpuElementCount_ = 0;
  bool tookFans_ = false;  // the sweep has set the fans since the last cleanup
};

}  // namespace orvane
