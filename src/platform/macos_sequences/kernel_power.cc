#include "platform/macos_sequences/kernel_power.h"

namespace orvane::platform {

KernelPowerEvents::KernelPowerEvents(std::unique_ptr<PowerKernelCalls> calls)
    : calls_(std::move(calls)) {}

bool KernelPowerEvents::registerForSystemPower(Callback callback) {
  std::lock_guard lock(mu_);
  // A second registration would leave a second set of messages, each sleep to be allowed
  // twice.
  if (tried_) return false;
  tried_ = true;
  // Stored before registering: no message can come before the port is attached, but the
  // main run loop may already be running on another thread.
  callback_ = std::move(callback);
  const PowerKernelCalls::Registration r = calls_->registerForSystemPower(this);
  if (r.rootPort == 0 || !r.notificationPort) return false;
  if (!calls_->addToMainRunLoop(r.notificationPort)) return false;
  rootPort_ = r.rootPort;
  attached_ = true;
  return true;
}

void KernelPowerEvents::allowPowerChange(std::intptr_t argument) {
  KernelHandle rootPort = 0;
  {
    std::lock_guard lock(mu_);
    rootPort = rootPort_;
  }
  if (rootPort != 0) calls_->allowPowerChange(rootPort, argument);
}

void KernelPowerEvents::runMainLoop() {
  bool attached = false;
  {
    std::lock_guard lock(mu_);
    attached = attached_;
  }
  // The run loop returns at once when nothing is attached to it; calling it again would
  // spin, so the thread rests here instead, as the caller expects it never to return.
  if (attached) calls_->runMainRunLoop();
  std::unique_lock lock(mu_);
  for (;;) never_.wait(lock);
}

void KernelPowerEvents::powerMessage(std::uint32_t messageType, std::intptr_t argument) {
  Callback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (callback) callback(messageType, argument);
}

}  // namespace orvane::platform
