/*
 * Queues posted power messages under one mutex and hands them to the registered callback in
 * posting order. Delivery runs either from the endless main loop, woken by the condition variable,
 * or from deliverPending on the caller's thread.
 */
#include "platform/emulator/driven_power_events.h"

namespace orvane::platform {

bool DrivenPowerEvents::registerForSystemPower(Callback callback) {
  std::lock_guard lock(mu_);
  // When registration is made to fail, any earlier callback stays in place.
  if (!registrationWorks_) return false;
  callback_ = std::move(callback);
  return true;
}

void DrivenPowerEvents::allowPowerChange(std::intptr_t argument) {
  std::lock_guard lock(mu_);
  allowed_.push_back(argument);
}

void DrivenPowerEvents::runMainLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The lock is released before delivery because deliverPending takes the mutex itself for
      // each message.
      cv_.wait(lock, [this] { return !pending_.empty(); });
    }
    deliverPending();
  }
}

void DrivenPowerEvents::askSleep(std::intptr_t argument) {
  post({canSystemSleep, argument});
  post({systemWillSleep, argument});
}

void DrivenPowerEvents::wake() { post({systemHasPoweredOn, 0}); }

int DrivenPowerEvents::deliverPending() {
  int delivered = 0;
  for (;;) {
    Message m;
    Callback callback;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return delivered;
      m = pending_.front();
      pending_.pop_front();
      // The callback is copied and the lock released before calling it, so the callback may post,
      // register or allow without deadlock. Messages it posts are delivered in the same pass.
      callback = callback_;
    }
    // Unregistered: the message is dropped, as the system would never have sent it.
    if (callback) callback(m.type, m.argument);
    // Messages dropped for want of a callback still count as delivered.
    ++delivered;
  }
}

void DrivenPowerEvents::setRegistrationWorks(bool works) {
  std::lock_guard lock(mu_);
  registrationWorks_ = works;
}

bool DrivenPowerEvents::registered() const {
  std::lock_guard lock(mu_);
  return bool(callback_);
}

std::vector<std::intptr_t> DrivenPowerEvents::allowed() const {
  std::lock_guard lock(mu_);
  return allowed_;
}

void DrivenPowerEvents::post(Message m) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(m);
  }
  // The notify comes after unlocking, so the woken loop can take the mutex at once.
  cv_.notify_all();
}

}  // namespace orvane::platform
