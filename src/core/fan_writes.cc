// The operations of FanControl that change the fans.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fan_control.h"
#include "core/logger.h"
#include "core/smc_keys.h"
#include "core/text_format.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kManual = 1;
constexpr std::uint8_t kHandBack = 0;
constexpr auto kFtstSettle = 500ms;
constexpr auto kModeRetryPause = 100ms;
constexpr auto kModeDeadline = 10s;

// Refuses `rpm` when it is not finite or lies outside the limits that read above 0; the
// limits themselves are allowed.
void checkRange(float rpm, const FanInfo& limits) {
  const bool belowMin = limits.minRPM > 0 && rpm < limits.minRPM;
  const bool aboveMax = limits.maxRPM > 0 && rpm > limits.maxRPM;
  if (!std::isfinite(rpm) || belowMin || aboveMax)
    throw OrvaneError::rpmOutOfRange(rpm, limits.minRPM, limits.maxRPM);
}

std::string rpmText(float rpm) { return std::to_string(truncateToInt(rpm)); }

}  // namespace

bool FanControl::takingWrite(std::string_view key, std::span<const std::uint8_t> bytes) {
  bool landed = false;
  if (!gate_->pass(FanWriteGate::Effect::takes, [&] { return landed = smc->writeKey(key, bytes); }))
    throw FanWritesClosed();
  return landed;
}

void FanControl::unlockFans(int count) { unlockRange(0, count); }

void FanControl::unlockSingleFan(int fan) { unlockRange(fan, fan + 1); }

void FanControl::unlockRange(int first, int end) {
  if (hasFtst_) {
    const std::uint8_t on[] = {kManual};
    if (!takingWrite(SMCFanKey::forceTest, on))
      throw OrvaneError::unlockFailed("Failed to write Ftst=1. Run with sudo.");
    clock_.sleepFor(kFtstSettle);
  }
  for (int i = first; i < end; ++i) {
    const std::string modeKey = SMCFanKey::key(modeKeyTemplate_, i);
    const std::uint8_t manual[] = {kManual};
    const auto deadline = clock_.now() + kModeDeadline;
    bool done = false;
    while (clock_.now() < deadline) {
      if (takingWrite(modeKey, manual)) {
        done = true;
        break;
      }
      clock_.sleepFor(kModeRetryPause);
    }
    if (!done)
      throw OrvaneError::unlockFailed("Timed out setting fan " + std::to_string(i) +
                                      " to manual mode. Run with sudo.");
  }
}

void FanControl::writeTarget(int fan, float rpm) {
  const std::string key = SMCFanKey::key(SMCFanKey::target, fan);
  if (!takingWrite(key, floatToSMCBytes(rpm))) throw OrvaneError::writeFailed(key);
}

void FanControl::setSpeed(int fan, float rpm) {
  const FanInfo info = fanInfo(fan);
  checkRange(rpm, info);
  if (info.mode != "manual") unlockSingleFan(fan);
  writeTarget(fan, rpm);
  log().fan("Set fan " + std::to_string(fan) + " to " + rpmText(rpm) + " RPM");
}

void FanControl::setAllFans(float rpm) {
  const int n = fanCount();
  // Fan 0's limits stand for every fan.
  checkRange(rpm, fanInfo(0));
  unlockFans(n);
  for (int i = 0; i < n; ++i) {
    writeTarget(i, rpm);
    log().fan("Set fan " + std::to_string(i) + " to " + rpmText(rpm) + " RPM");
  }
}

void FanControl::setMax() {
  const int n = fanCount();
  unlockFans(n);
  for (int i = 0; i < n; ++i) {
    const FanInfo info = fanInfo(i);
    const float v = info.maxRPM > 0 ? info.maxRPM : fallbackMaxRPM;
    writeTarget(i, v);
    log().fan("Set fan " + std::to_string(i) + " to max (" + rpmText(v) + " RPM)");
  }
}

std::vector<std::string> FanControl::handBackWrites(int count) {
  const std::uint8_t handBack[] = {kHandBack};
  std::vector<std::string> refused;
  for (int i = 0; i < count; ++i) {
    const std::string modeKey = SMCFanKey::key(modeKeyTemplate_, i);
    if (!smc->writeKey(modeKey, handBack)) refused.push_back(modeKey);
    smc->writeKey(SMCFanKey::key(SMCFanKey::target, i), floatToSMCBytes(0.0f));
  }
  if (hasFtst_ && !smc->writeKey(SMCFanKey::forceTest, handBack))
    refused.emplace_back(SMCFanKey::forceTest);
  return refused;
}

void FanControl::resetAuto() {
  const int n = fanCount();
  // Refused writes are ignored: without root this hands nothing back, yet returns.
  if (!gate_->pass(FanWriteGate::Effect::handsBack, [&] { return handBackWrites(n).empty(); }))
    throw FanWritesClosed();
  log().fan("Reset to Apple defaults");
}

std::optional<OrvaneError> FanControl::checkedHandBackWrites() {
  try {
    // A refused write hands back all the same when the key already holds the system's
    // value (a process without root whose run never took the fans).
    for (const std::string& key : handBackWrites(fanCount())) {
      const auto r = smc->readKey(key);
      if (!r.success || r.bytes.empty() || r.bytes[0] != kHandBack)
        return OrvaneError::writeFailed(key);
    }
  } catch (const OrvaneError& e) {
    return e;
  }
  return std::nullopt;
}

void FanControl::handBack() {
  std::optional<OrvaneError> failure;
  if (!gate_->pass(FanWriteGate::Effect::handsBack,
                   [&] { return !(failure = checkedHandBackWrites()); }))
    throw FanWritesClosed();
  if (failure) throw *failure;
  log().fan("Reset to Apple defaults");
}

bool FanControl::closeAndHandBack(bool onlyWhenTaken) {
  std::optional<OrvaneError> failure;
  bool wrote = false;
  gate_->close([&](bool fansTaken) {
    if (onlyWhenTaken && !fansTaken) return false;
    wrote = true;
    failure = checkedHandBackWrites();
    return !failure;
  });
  if (failure) throw *failure;
  if (wrote) log().fan("Reset to Apple defaults");
  return wrote;
}

std::string handBackFailure(const std::string& error) {
  return "The fans could not be handed back to the system: " + error + "\nRun: sudo orvane auto";
}

bool handBackForStop(platform::Platform& platform, QXLogger* log,
                     const std::shared_ptr<FanWriteGate>& gate, bool onlyWhenTaken) {
  std::optional<FanControl> fans;
  try {
    fans.emplace(platform, log, gate);
  } catch (const OrvaneError&) {
    bool taken = false;
    gate->close([&](bool fansTaken) {
      taken = fansTaken;
      return false;
    });
    if (onlyWhenTaken && !taken) return false;
    throw;
  }
  return fans->closeAndHandBack(onlyWhenTaken);
}

}  // namespace orvane
