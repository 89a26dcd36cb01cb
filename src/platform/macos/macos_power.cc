// System power notifications through IOKit and the main run loop, nothing more: the order
// of the calls, the checks of their results and what reaches the daemon are
// KernelPowerEvents'.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "platform/macos/macos_backend.h"
#include "platform/macos_sequences/kernel_power.h"

namespace orvane::platform {
namespace {

static_assert(sizeof(io_connect_t) == sizeof(KernelHandle));
static_assert(PowerEvents::canSystemSleep == static_cast<std::uint32_t>(kIOMessageCanSystemSleep));
static_assert(PowerEvents::systemWillSleep ==
              static_cast<std::uint32_t>(kIOMessageSystemWillSleep));
static_assert(PowerEvents::systemHasPoweredOn ==
              static_cast<std::uint32_t>(kIOMessageSystemHasPoweredOn));

// Runs on the thread of the main run loop. The argument of a message is the notification's
// identifier itself, which a sleep message needs back.
void deliver(void* context, io_service_t, uint32_t messageType, void* messageArgument) {
  if (!context) return;
  static_cast<PowerMessageSink*>(context)->powerMessage(
      messageType, reinterpret_cast<std::intptr_t>(messageArgument));
}

class IOKitPowerCalls final : public PowerKernelCalls {
 public:
  Registration registerForSystemPower(PowerMessageSink* sink) override {
    IONotificationPortRef port = nullptr;
    io_object_t notifier = IO_OBJECT_NULL;
    const io_connect_t rootPort = IORegisterForSystemPower(sink, &port, deliver, &notifier);
    return {rootPort, port, notifier};
  }

  bool addToMainRunLoop(void* notificationPort) override {
    // The source belongs to the port; the run loop retains it.
    CFRunLoopSourceRef source =
        IONotificationPortGetRunLoopSource(static_cast<IONotificationPortRef>(notificationPort));
    if (!source) return false;
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    return true;
  }

  int allowPowerChange(KernelHandle rootPort, std::intptr_t argument) override {
    return IOAllowPowerChange(rootPort, argument);
  }

  void runMainRunLoop() override { CFRunLoopRun(); }
};

}  // namespace

std::unique_ptr<PowerKernelCalls> makeIOKitPowerCalls() {
  return std::make_unique<IOKitPowerCalls>();
}

}  // namespace orvane::platform
