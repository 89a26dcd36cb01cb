/*
 * Serializes fan writes, log records and the final hand-back under one mutex, tracking whether the
 * fans are taken.
 */
#include "core/fan_write_gate.h"

namespace orvane {

bool FanWriteGate::pass(Effect effect, const std::function<bool()>& writes) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const bool landed = writes();
  // A landed hand-back clears the flag, but one whose writes did not all land leaves the fans
  // marked as taken.
  if (landed) taken_ = effect == Effect::takes;
  return true;
}

bool FanWriteGate::whileOpen(const std::function<void()>& record) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  record();
  return true;
}

void FanWriteGate::close(const std::function<bool(bool fansTaken)>& handBack) {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (handBack(taken_)) taken_ = false;
}

}  // namespace orvane
