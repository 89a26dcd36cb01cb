// The CPU share the calibration's CPU load puts on this machine: for each intensity, the
// process's CPU time over 10 s of load (from /proc/self/stat), as a share of all processors,
// beside the share its thread-count rule predicts. Prints one line per intensity.
//   ./build/default/calibration_load_bench [seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/calibration_runner.h"
#include "platform/platform.h"

namespace {

// utime + stime of this process, in seconds.
double processCPUSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
  auto& platform = orvane::platform::defaultPlatform();
  const int cpus = platform.system->activeProcessorCount();
  auto fans = std::make_shared<orvane::FanControl>(platform, orvane::EventLog(platform));
  orvane::CalibrationRunner runner(fans, orvane::CalibrationMode::quick,
                                   orvane::CalibrationStressType::cpu, platform);
  std::printf("active processors: %d, %.0f s per intensity\n", cpus, seconds);
  for (float intensity : {0.1f, 0.5f}) {
    const auto predicted = std::max<long>(1, long(intensity * float(cpus)));
    const double cpuBefore = processCPUSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    runner.startStress(intensity);
    const std::size_t started = runner.stressThreadCount();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpuUsed = processCPUSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    runner.stopStress();
    std::printf(
        "intensity %.1f: %zu threads (rule: %ld), CPU share %.1f%% of the machine "
        "(%.2f processors busy; rule: %.1f%%)\n",
        intensity, started, predicted, 100.0 * cpuUsed / (wall * cpus), cpuUsed / wall,
        100.0 * double(predicted) / cpus);
  }
}
