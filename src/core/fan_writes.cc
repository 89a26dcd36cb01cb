// The operations of FanControl that change the fans.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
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

constexpr std::uint8_t manualByte = 1;
constexpr std::uint8_t handBackByte = 0;
constexpr auto ftstSettle = 500ms;
constexpr auto modeRetryPause = 100ms;
constexpr auto modeDeadline = 10s;

// Refuses `rpm` when it is not finite or lies outside the limits that read above 0; the
// limits themselves are allowed.
void checkRange(float rpm, const FanInfo& limits) {
  const bool belowMin = limits.minRPM > 0 && rpm < limits.minRPM;
  const bool aboveMax = limits.maxRPM > 0 && rpm > limits.maxRPM;
  if (!std::isfinite(rpm) || belowMin || aboveMax)
    throw OrvaneError::rpmOutOfRange(rpm, limits.minRPM, limits.maxRPM);
}

}  // namespace

bool FanControl::takingWrite(std::string_view key, std::span<const std::uint8_t> bytes,
                             const std::function<void()>& onLanded) {
  bool landed = false;
  const bool passed = gate_->pass(FanWriteGate::Effect::takes, [&] {
    landed = smc_->writeKey(key, bytes);
    // The line goes in with the write, before any stop's hand-back can come.
    if (landed && onLanded) onLanded();
    return landed;
  });
  if (!passed) throw FanWritesClosed();
  return landed;
}

bool FanControl::modeIsManual(int fan) {
  const auto r = smc_->readKey(SMCFanKey::key(modeKeyTemplate_, fan));
  return r.success && !r.bytes.empty() && r.bytes[0] == manualByte;
}

bool FanControl::readsHandedBack(const std::string& key) {
  const auto r = smc_->readKey(key);
  return r.success && !r.bytes.empty() && r.bytes[0] == handBackByte;
}

bool FanControl::holdsHandBack(const std::string& key) {
  const std::uint8_t handBack[] = {handBackByte};
  // A refused write hands back all the same when the key already holds the system's value.
  return smc_->writeKey(key, handBack) || readsHandedBack(key);
}

void FanControl::unlockRange(int first, int end, Take& take) {
  if (hasFtst_) {
    const std::uint8_t on[] = {manualByte};
    if (!takingWrite(SMCFanKey::forceTest, on))
      throw OrvaneError::unlockFailed("Failed to write Ftst=1. Run with sudo.");
    take.ftst = true;
    clock_.sleepFor(ftstSettle);
  }
  for (int i = first; i < end; ++i) {
    const std::string modeKey = SMCFanKey::key(modeKeyTemplate_, i);
    const std::uint8_t manual[] = {manualByte};
    // A fan already under manual control belongs to whatever took it before.
    const bool wasManual = modeIsManual(i);
    const auto deadline = clock_.now() + modeDeadline;
    bool done = false;
    while (clock_.now() < deadline) {
      if (takingWrite(modeKey, manual)) {
        done = true;
        break;
      }
      clock_.sleepFor(modeRetryPause);
    }
    if (!done)
      throw OrvaneError::unlockFailed("Timed out setting fan " + std::to_string(i) +
                                      " to manual mode. Run with sudo.");
    if (!wasManual) take.modes.push_back(i);
  }
}

void FanControl::writeTarget(int fan, float rpm, const std::string& line, Take& take) {
  const std::string key = SMCFanKey::key(SMCFanKey::target, fan);
  if (!takingWrite(key, floatToSMCBytes(rpm), [&] { log().fan(line); }))
    throw OrvaneError::writeFailed(key);
  take.logged = true;
}

void FanControl::taking(const std::function<void(Take&)>& operation) {
  Take take;
  try {
    operation(take);
  } catch (const OrvaneError& e) {
    if (!take.ftst && take.modes.empty()) throw;
    bool returnedAny = false;
    const std::optional<std::string> failure = giveBack(take, returnedAny);
    if (!failure && !returnedAny) throw;  // "Ftst" and every mode were another's already
    throw e.afterHandBack(failure);
  }
}

std::optional<std::string> FanControl::giveBack(const Take& take, bool& returnedAny) {
  std::optional<OrvaneError> failure;
  const bool passed = gate_->pass(FanWriteGate::Effect::handsBack, [&] {
    bool allAuto = false;
    failure = giveBackWrites(take, allAuto);
    returnedAny = !take.modes.empty() || (take.ftst && allAuto);
    if (!failure && allAuto && take.logged) log().fan("Reset to Apple defaults");
    return !failure && allAuto;
  });
  // A stop closed the gate meanwhile: its own hand-back, which it reports, comes instead.
  if (!passed) throw FanWritesClosed();
  if (failure) return handBackFailure(failure->what());
  return std::nullopt;
}

std::optional<OrvaneError> FanControl::giveBackWrites(const Take& take, bool& allAuto) {
  std::optional<OrvaneError> failure;
  for (int fan : take.modes) {
    const std::string modeKey = SMCFanKey::key(modeKeyTemplate_, fan);
    if (!holdsHandBack(modeKey) && !failure) failure = OrvaneError::writeFailed(modeKey);
    smc_->writeKey(SMCFanKey::key(SMCFanKey::target, fan), floatToSMCBytes(0.0f));
  }
  // "Ftst" goes back only when no fan stays under manual control, this call's or another's.
  bool anyManual = false;
  try {
    const int n = fanCount();
    for (int i = 0; i < n && !anyManual; ++i) anyManual = modeIsManual(i);
  } catch (const OrvaneError& e) {
    return failure ? failure : e;
  }
  allAuto = !anyManual;
  if (take.ftst && allAuto && !holdsHandBack(std::string(SMCFanKey::forceTest))) {
    allAuto = false;
    if (!failure) failure = OrvaneError::writeFailed(std::string(SMCFanKey::forceTest));
  }
  return failure;
}

void FanControl::setSpeed(int fan, float rpm) {
  const FanInfo info = fanInfo(fan);
  checkRange(rpm, info);
  taking([&](Take& take) {
    if (info.mode != "manual") unlockRange(fan, fan + 1, take);
    writeTarget(fan, rpm, "Set fan " + std::to_string(fan) + " to " + truncatedText(rpm) + " RPM",
                take);
  });
}

void FanControl::setAllFans(float rpm) {
  const int n = fanCount();
  // Fan 0's limits stand for every fan.
  checkRange(rpm, fanInfo(0));
  taking([&](Take& take) {
    unlockRange(0, n, take);
    for (int i = 0; i < n; ++i)
      writeTarget(i, rpm, "Set fan " + std::to_string(i) + " to " + truncatedText(rpm) + " RPM",
                  take);
  });
}

void FanControl::setMax() {
  const int n = fanCount();
  taking([&](Take& take) {
    unlockRange(0, n, take);
    for (int i = 0; i < n; ++i) {
      const FanInfo info = fanInfo(i);
      const float v = info.maxRPM > 0 ? info.maxRPM : fallbackMaxRPM;
      writeTarget(i, v, "Set fan " + std::to_string(i) + " to max (" + truncatedText(v) + " RPM)",
                  take);
    }
  });
}

std::vector<std::string> FanControl::handBackWrites(int count) {
  const std::uint8_t handBack[] = {handBackByte};
  std::vector<std::string> refused;
  for (int i = 0; i < count; ++i) {
    const std::string modeKey = SMCFanKey::key(modeKeyTemplate_, i);
    if (!smc_->writeKey(modeKey, handBack)) refused.push_back(modeKey);
    smc_->writeKey(SMCFanKey::key(SMCFanKey::target, i), floatToSMCBytes(0.0f));
  }
  if (hasFtst_ && !smc_->writeKey(SMCFanKey::forceTest, handBack))
    refused.emplace_back(SMCFanKey::forceTest);
  return refused;
}

void FanControl::resetAuto() {
  try {
    handBack();
  } catch (const OrvaneError& e) {
    // A refused write is not this one's failure (without root it hands nothing back, yet
    // returns); the event log holds no reset for it all the same.
    if (e.kind() != OrvaneError::Kind::writeFailed) throw;
  }
}

std::optional<OrvaneError> FanControl::handBackEveryFan() {
  std::optional<OrvaneError> failure;
  try {
    // A refused write hands back all the same when the key already holds the system's
    // value (a process without root whose run never took the fans).
    for (const std::string& key : handBackWrites(fanCount()))
      if (!readsHandedBack(key)) {
        failure = OrvaneError::writeFailed(key);
        break;
      }
  } catch (const OrvaneError& e) {
    failure = e;
  }
  if (!failure) log().fan("Reset to Apple defaults");
  return failure;
}

void FanControl::handBack() {
  std::optional<OrvaneError> failure;
  if (!gate_->pass(FanWriteGate::Effect::handsBack, [&] {
        failure = handBackEveryFan();
        return !failure;
      }))
    throw FanWritesClosed();
  if (failure) throw *failure;
}

bool FanControl::closeAndHandBack(bool onlyWhenTaken) {
  std::optional<OrvaneError> failure;
  bool wrote = false;
  gate_->close([&](bool fansTaken) {
    if (onlyWhenTaken && !fansTaken) return false;
    wrote = true;
    failure = handBackEveryFan();
    return !failure;
  });
  if (failure) throw *failure;
  return wrote;
}

std::string handBackFailure(const std::string& error) {
  return "The fans could not be handed back to the system: " + error + "\nRun: sudo orvane auto";
}

bool handBackForStop(platform::Platform& platform, const EventLog& log,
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
