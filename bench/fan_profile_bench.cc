// The curve step runs on every monitor tick: a sweep over the temperatures a tick can see,
// for each built-in shape, shows its cost per evaluation.
#include <benchmark/benchmark.h>

#include "core/calibration_data.h"
#include "core/fan_profile.h"

namespace {

using namespace orvane;

void BM_TargetPercent(benchmark::State& state) {
  const FanProfile::Curve& curve =
      state.range(0) == 0 ? FanProfile::balanced().curve : FanProfile::smart().curve;
  float temp = 40.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(curve.targetPercent(temp, true));
    temp = temp >= 100.0f ? 40.0f : temp + 0.37f;
  }
}
BENCHMARK(BM_TargetPercent)->Arg(0)->Arg(1);

// The smart path interpolates the calibration curve once per tick.
void BM_FanPercentForTemp(benchmark::State& state) {
  CalibrationData data{"Mac15,9", 2, 7826, 2317, "2025-01-31T12:00:00Z", "standard", {}};
  for (int i = 0; i < state.range(0); ++i) {
    data.measurements.push_back({50.0f + 5.0f * float(i), 0.1f + 0.05f * float(i)});
  }
  float temp = 40.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.fanPercentForTemp(temp));
    temp = temp >= 100.0f ? 40.0f : temp + 0.37f;
  }
}
BENCHMARK(BM_FanPercentForTemp)->Arg(5)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
