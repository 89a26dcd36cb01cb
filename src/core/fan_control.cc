/*
 * Reads fan speeds, fan modes and temperature sensors over an SMC connection and turns them into
 * snapshots and JSON. The constructor opens the connection and probes two facts that later calls
 * rely on: which mode-key spelling fan 0 answers to, and whether the "Ftst" key exists with a
 * nonzero size. status() reads the fan count, then each fan through fanInfo, then both temperature
 * key tables into fixed slots, emitting kept readings in key order. discover walks the
 * connection's keys by index, with an optional name prefix filter.
 */
#include "core/fan_control.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/logger.h"
#include "core/sensor_keys.h"
#include "core/smc_keys.h"
#include "core/text_format.h"

namespace orvane {

// Mode bytes outside 0, 1 and 3 are not rejected but named, so byte 2 gives "unknown(2)".
std::string fanModeText(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return "auto";
    case 1:
      return "manual";
    case 3:
      return "system";
    default:
      return "unknown(" + std::to_string(byte) + ")";
  }
}

// A null gate is replaced by a fresh one, so gate_ is never null after construction.
FanControl::FanControl(platform::Platform& platform, EventLog log,
                       std::shared_ptr<FanWriteGate> gate)
    : platform_(platform),
      clock_(*platform.clock),
      log_(std::move(log)),
      gate_(gate ? std::move(gate) : std::make_shared<FanWriteGate>()) {
  smc_ = SMCConnection::open(*platform_.smc);
  if (!smc_) throw OrvaneError::smcConnectionFailed();
  // Only the lowercase template is tested, on fan 0; when that read fails, the uppercase one is
  // assumed without being read.
  modeKeyTemplate_ = smc_->readKey(SMCFanKey::key(SMCFanKey::modeLower, 0)).success
                         ? std::string(SMCFanKey::modeLower)
                         : std::string(SMCFanKey::modeUpper);
  auto info = smc_->getKeyInfo(SMCFanKey::forceTest);
  // Missing key info and a reported size of 0 both count as no "Ftst".
  hasFtst_ = info && info->size != 0;
}

FanControl::~FanControl() = default;

int FanControl::fanCount() {
  auto r = smc_->readKey(SMCFanKey::count);
  if (!r.success || r.bytes.empty()) throw OrvaneError::readFailed(std::string(SMCFanKey::count));
  // Only the first byte is used, so the count is 0 to 255; an empty reply throws instead of
  // reporting 0 fans.
  return r.bytes[0];
}

FanInfo FanControl::fanInfo(int index) {
  auto speed = [&](std::string_view keyTemplate) {
    auto r = smc_->readKey(SMCFanKey::key(keyTemplate, index));
    // A failed read and a non-finite conversion (NaN or infinity) both become 0, the same value an
    // unreadable field has by default.
    float v = r.success ? smcBytesToFloat(r.bytes, r.size) : 0.0f;
    return std::isfinite(v) ? v : 0.0f;
  };
  FanInfo info;
  info.index = index;
  info.actualRPM = speed(SMCFanKey::actual);
  info.targetRPM = speed(SMCFanKey::target);
  info.minRPM = speed(SMCFanKey::minimum);
  info.maxRPM = speed(SMCFanKey::maximum);
  auto mode = smc_->readKey(SMCFanKey::key(modeKeyTemplate_, index));
  info.mode = mode.success && !mode.bytes.empty() ? fanModeText(mode.bytes[0]) : "auto";
  return info;
}

namespace {

// v × 10 rounded half away from zero, divided by 10, all in 32-bit float.
float roundToTenth(float v) { return std::round(v * 10.0f) / 10.0f; }

// The sensor key of a slot: the "flt " keys first, then the "ioft" keys.
std::string_view sensorKey(std::size_t slot) {
  // Precondition: slot is below the combined size of both tables. If the "flt " table held 3 keys,
  // slot 4 would map to ioft key 1.
  return slot < fltTemperatureKeys.size() ? fltTemperatureKeys[slot]
                                          : ioftTemperatureKeys[slot - fltTemperatureKeys.size()];
}

}  // namespace

ThermalStatus FanControl::status() {
  const int n = fanCount();
  ThermalStatus s;
  s.fans.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    FanInfo f = fanInfo(i);
    s.fans.push_back({i, truncateToInt(f.actualRPM), truncateToInt(f.targetRPM),
                      truncateToInt(f.minRPM), truncateToInt(f.maxRPM), f.mode});
  }
  // Sensors are read in table order; each kept value lands in its table slot and the map is
  // then filled in key order, which is fixed, so no snapshot sorts anything.
  constexpr std::size_t fltCount = fltTemperatureKeys.size();
  constexpr std::size_t sensorCount = fltCount + ioftTemperatureKeys.size();
  std::array<float, sensorCount> value{};
  std::array<bool, sensorCount> kept{};
  auto keep = [&](std::size_t slot, float v) {
    // Both bounds are exclusive and NaN fails both tests, so 0, 150 and NaN are dropped. A kept
    // 45.26 becomes round(452.6) / 10 = 45.3.
    if (v > 0.0f && v < 150.0f) {
      value[slot] = roundToTenth(v);
      kept[slot] = true;
    }
  };
  for (std::size_t i = 0; i < fltCount; ++i) {
    auto r = smc_->readKey(fltTemperatureKeys[i]);
    // "flt " keys must report size 4, while "ioft" keys must report size 8 yet need only 4
    // returned bytes.
    if (r.success && r.size == 4 && r.bytes.size() >= 4) keep(i, smcBytesToFloat(r.bytes, 4));
  }
  for (std::size_t i = 0; i < ioftTemperatureKeys.size(); ++i) {
    auto r = smc_->readKey(ioftTemperatureKeys[i]);
    if (r.success && r.size == 8 && r.bytes.size() >= 4)
      keep(fltCount + i, ioftBytesToFloat(r.bytes));
  }
  // Being static, the slot order is sorted by key text once and reused by every later call, so
  // each snapshot only filters by kept.
  static const std::array<std::size_t, sensorCount> keyOrder = [] {
    std::array<std::size_t, sensorCount> order{};
    for (std::size_t i = 0; i < sensorCount; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return sensorKey(a) < sensorKey(b); });
    return order;
  }();
  std::vector<TemperatureMap::value_type> readings;
  readings.reserve(sensorCount);
  for (std::size_t slot : keyOrder)
    if (kept[slot]) readings.emplace_back(sensorKey(slot), value[slot]);
  s.temperatures = TemperatureMap::fromUnsorted(std::move(readings));
  return s;
}

std::vector<DiscoveredKey> FanControl::discover(const std::optional<std::string>& prefix) {
  std::vector<DiscoveredKey> keys;
  const std::uint32_t n = smc_->getKeyCount();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto name = smc_->getKeyAtIndex(i);
    if (!name) continue;
    if (prefix && !name->starts_with(*prefix)) continue;
    DiscoveredKey k;
    k.key = *name;
    if (auto info = smc_->getKeyInfo(*name)) {
      k.size = info->size;
      k.type = info->type;
    }
    if (auto r = smc_->readKey(*name); r.success) k.bytes = r.bytes.toVector();
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string FanControl::hardwareInfo() const {
  std::string text = "Ftst unlock: ";
  // The text reflects only what the constructor probed; nothing is re-read here.
  text += hasFtst_ ? "yes (M1-M4 path)" : "no (M5+ direct mode)";
  text += ", Mode key: ";
  text += modeKeyTemplate_ == SMCFanKey::modeLower ? "F%dmd (lowercase)" : "F%dMd (uppercase)";
  return text;
}

// Fans appear in snapshot order, and temperatures appear in the map's iteration order.
JsonValue ThermalStatus::toJson() const {
  JsonValue fanList = JsonValue::array();
  for (const auto& f : fans) {
    JsonValue o = JsonValue::object();
    o.set("index", f.index)
        .set("actual_rpm", f.actualRPM)
        .set("target_rpm", f.targetRPM)
        .set("min_rpm", f.minRPM)
        .set("max_rpm", f.maxRPM)
        .set("mode", f.mode);
    fanList.push(std::move(o));
  }
  JsonValue temps = JsonValue::object();
  for (const auto& [key, value] : temperatures) temps.set(key, value);
  JsonValue root = JsonValue::object();
  root.set("fans", std::move(fanList)).set("temperatures", std::move(temps));
  return root;
}

}  // namespace orvane
