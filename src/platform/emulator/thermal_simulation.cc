#include "platform/emulator/thermal_simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::platform {
namespace {

// Steady-state design points (°C): the air around the machine; the CPU peak at idle with
// the fans at minimum; at full host load with the fans at minimum and at maximum.
constexpr double ambient = 27.0;
constexpr double idleAtMinimum = 40.0;
constexpr double fullAtMinimum = 90.0;
constexpr double fullAtMaximum = 62.0;
// The airflow (fraction of maximum speed) of the fans at minimum speed on the built-in
// machine (2317 of 7826 RPM), where the design points are met.
constexpr double minimumAirflow = 2317.0 / 7826.0;

// Power in units of full load; the heat path's conductance, in power per °C, grows
// linearly with airflow through the two design points.
constexpr double idlePower = (idleAtMinimum - ambient) / (fullAtMinimum - ambient);
constexpr double conductanceAtMinimum = 1.0 / (fullAtMinimum - ambient);
constexpr double conductanceAtMaximum = 1.0 / (fullAtMaximum - ambient);
constexpr double conductancePerAirflow =
    (conductanceAtMaximum - conductanceAtMinimum) / (1.0 - minimumAirflow);
constexpr double stillAirConductance =
    conductanceAtMinimum - conductancePerAirflow * minimumAirflow;

constexpr double thermalTimeConstant = 30.0;  // s
constexpr double fanTimeConstant = 1.0;       // s: a new target is reached within seconds
// The system controller keeps the fans at minimum up to the first temperature and runs
// them up to maximum at the second.
constexpr float autoRampStart = 70.0f;
constexpr float autoRampFull = 95.0f;

// Reads closer together than this leave the machine as it is (a snapshot reads dozens of
// keys in a row); integration steps are at most the second; a gap longer than the third
// (the machine has long settled) counts as that long.
constexpr double minimumStep = 0.05;
constexpr double longestStep = 0.5;
constexpr double longestCatchUp = 600.0;
// The machine is offered for storing at most this often.
constexpr double storeInterval = 1.0;

constexpr std::uint8_t manualMode = 1;

double secondsSinceEpoch(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// How much of the CPU's temperature change a sensor follows, by key prefix: the CPU
// ("TC", "Tp") and GPU ("TG", "Tg") sensors in full, memory partly, the air intake not.
double followShare(const std::string& key) {
  const std::string prefix = key.substr(0, 2);
  if (prefix == "TC" || prefix == "Tp" || prefix == "TG" || prefix == "Tg") return 1.0;
  if (prefix == "Tm") return 0.6;
  if (prefix == "TA") return 0.0;
  return 0.3;
}

bool isCpuSensor(const std::string& key) { return key.starts_with("TC") || key.starts_with("Tp"); }

bool isTemperature(const EmulatedKey& k) {
  return k.key.size() == 4 && k.key[0] == 'T' && (k.type == "flt " || k.type == "ioft");
}

bool isManual(const EmulatedMachine& m, const std::string& fanPrefix) {
  const EmulatedKey* mode = m.find(fanPrefix + "md");
  if (!mode) mode = m.find(fanPrefix + "Md");
  return mode && !mode->bytes.empty() && mode->bytes[0] == manualMode;
}

struct SimulatedFan {
  EmulatedKey* actual;
  EmulatedKey* target;
  bool manual;
  float minRPM;
  float maxRPM;
};

std::vector<SimulatedFan> fansOf(EmulatedMachine& m) {
  std::vector<SimulatedFan> fans;
  const EmulatedKey* count = m.find("FNum");
  if (!count || count->bytes.empty()) return fans;
  for (int i = 0; i < std::min<int>(count->bytes[0], 10); ++i) {
    const std::string p = "F" + std::to_string(i);
    EmulatedKey* actual = m.find(p + "Ac");
    EmulatedKey* target = m.find(p + "Tg");
    if (!actual || !target || !keyFloatValue(*actual) || !keyFloatValue(*target)) continue;
    auto limit = [&](const char* suffix) {
      const EmulatedKey* k = m.find(p + suffix);
      auto v = k ? keyFloatValue(*k) : std::nullopt;
      return v && std::isfinite(*v) ? *v : 0.0f;
    };
    fans.push_back({actual, target, isManual(m, p), limit("Mn"), limit("Mx")});
  }
  return fans;
}

std::optional<float> cpuPeak(const EmulatedMachine& m) {
  std::optional<float> peak;
  for (const auto& k : m.keys) {
    if (!isTemperature(k) || !isCpuSensor(k.key)) continue;
    auto v = keyFloatValue(k);
    if (v && std::isfinite(*v) && (!peak || *v > *peak)) peak = v;
  }
  return peak;
}

// Moves the machine `dt` seconds on at a constant host `load`.
void integrate(EmulatedMachine& m, double dt, double load) {
  std::vector<SimulatedFan> fans = fansOf(m);
  std::vector<double> actual;
  for (const auto& f : fans) actual.push_back(*keyFloatValue(*f.actual));
  const std::optional<float> start = cpuPeak(m);
  double cpu = start.value_or(float(idleAtMinimum));

  const int steps = std::max(1, int(std::ceil(dt / longestStep)));
  const double h = dt / steps;
  const double fanStep = 1.0 - std::exp(-h / fanTimeConstant);
  const double heatStep = 1.0 - std::exp(-h / thermalTimeConstant);
  for (int s = 0; s < steps; ++s) {
    double airflow = 0;
    for (std::size_t i = 0; i < fans.size(); ++i) {
      const auto& f = fans[i];
      double target;
      if (f.manual) {
        target = std::max(0.0f, *keyFloatValue(*f.target));
        if (f.maxRPM > 0) target = std::min<double>(target, f.maxRPM);
      } else {
        target = ThermalSimulation::automaticTarget(float(cpu), f.minRPM, f.maxRPM);
        setKeyFloatValue(*f.target, float(target));
      }
      if (!std::isfinite(target)) target = actual[i];
      actual[i] += (target - actual[i]) * fanStep;
      if (f.maxRPM > 0) airflow += actual[i] / f.maxRPM;
    }
    if (!fans.empty()) airflow /= double(fans.size());
    cpu += (ThermalSimulation::steadyTemperature(load, airflow) - cpu) * heatStep;
  }
  for (std::size_t i = 0; i < fans.size(); ++i) setKeyFloatValue(*fans[i].actual, float(actual[i]));
  if (!start) return;
  const double change = cpu - *start;
  for (auto& k : m.keys) {
    if (!isTemperature(k)) continue;
    auto v = keyFloatValue(k);
    if (v && std::isfinite(*v)) setKeyFloatValue(k, float(*v + followShare(k.key) * change));
  }
}

}  // namespace

ThermalSimulation::ThermalSimulation(Clock& clock, HostCpuTimes& cpu) : clock_(clock), cpu_(cpu) {}

double ThermalSimulation::steadyTemperature(double load, double airflow) {
  load = std::clamp(load, 0.0, 1.0);
  airflow = std::clamp(airflow, 0.0, 1.0);
  const double power = idlePower + (1.0 - idlePower) * load;
  return ambient + power / (stillAirConductance + conductancePerAirflow * airflow);
}

float ThermalSimulation::automaticTarget(float cpuPeak, float minRPM, float maxRPM) {
  const float share =
      std::clamp((cpuPeak - autoRampStart) / (autoRampFull - autoRampStart), 0.0f, 1.0f);
  return minRPM + (std::max(maxRPM, minRPM) - minRPM) * share;
}

void ThermalSimulation::mergeOwned(const EmulatedMachine& simulated, EmulatedMachine& current) {
  if (&simulated == &current) return;
  current.simulation = simulated.simulation;
  // The keys of `current` by name, so that the merge stays linear in the keys.
  std::unordered_map<std::string_view, EmulatedKey*> byName;
  byName.reserve(current.keys.size());
  for (auto& k : current.keys) byName.emplace(k.key, &k);
  auto copy = [&](const EmulatedKey& from) {
    auto it = byName.find(from.key);
    if (it == byName.end()) return;
    EmulatedKey& to = *it->second;
    if (to.type == from.type && to.bytes.size() == from.bytes.size()) to.bytes = from.bytes;
  };
  for (const auto& k : simulated.keys)
    if (isTemperature(k)) copy(k);
  const EmulatedKey* count = simulated.find("FNum");
  if (!count || count->bytes.empty()) return;
  for (int i = 0; i < std::min<int>(count->bytes[0], 10); ++i) {
    const std::string p = "F" + std::to_string(i);
    if (const EmulatedKey* actual = simulated.find(p + "Ac")) copy(*actual);
    const EmulatedKey* target = simulated.find(p + "Tg");
    if (target && !isManual(simulated, p) && !isManual(current, p)) copy(*target);
  }
}

bool ThermalSimulation::advance(EmulatedMachine& m) {
  if (!m.simulate) return false;
  const double now = secondsSinceEpoch(clock_.now());
  auto mark = [&](std::optional<CpuTimes> times) {
    SimulationMark at{now, std::nullopt, std::nullopt};
    if (times) {
      at.cpuBusy = times->busy;
      at.cpuTotal = times->total;
    }
    m.simulation = at;
    if (lastStore_ && now - *lastStore_ < storeInterval && now >= *lastStore_) return false;
    lastStore_ = now;
    return true;
  };
  // A first advance, or the machine was last advanced ahead of this clock (another
  // process, whose clock runs faster, shares the machine): carry on from here.
  if (!m.simulation || now < m.simulation->advancedAt) return mark(cpu_.read());
  const double dt = now - m.simulation->advancedAt;
  if (dt < minimumStep) return false;
  const std::optional<CpuTimes> times = cpu_.read();
  double load = 0;
  const SimulationMark& last = *m.simulation;
  if (times && last.cpuBusy && last.cpuTotal && times->total > *last.cpuTotal &&
      times->busy >= *last.cpuBusy) {
    load = double(times->busy - *last.cpuBusy) / double(times->total - *last.cpuTotal);
  }
  integrate(m, std::min(dt, longestCatchUp), load);
  return mark(times);
}

}  // namespace orvane::platform
