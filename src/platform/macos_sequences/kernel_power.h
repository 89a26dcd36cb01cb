#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/macos_sequences/kernel_smc.h"
#include "platform/power_events.h"

namespace orvane::platform {

// Where the system's power messages arrive: the context of the registration, called on
// the thread that runs the main run loop.
class PowerMessageSink {
 public:
  virtual ~PowerMessageSink() = default;
  virtual void powerMessage(std::uint32_t messageType, std::intptr_t argument) = 0;
};

// The system calls behind power notifications, one to one: on macOS the IOKit and run-loop
// functions of the same purpose, in tests a recording fake.
class PowerKernelCalls {
 public:
  // What a registration hands back; a root port of 0 means that it failed.
  struct Registration {
    KernelHandle rootPort = 0;         // the root power domain's connection
    void* notificationPort = nullptr;  // the port the messages come through
    KernelHandle notifier = 0;         // the registration itself
  };

  virtual ~PowerKernelCalls() = default;
  // Registers for system power messages, which then go to `sink` (not retained: it must
  // outlive the registration) once the port is attached to a run loop.
  virtual Registration registerForSystemPower(PowerMessageSink* sink) = 0;
  // Adds the run-loop source of `notificationPort` to the main run loop in its default
  // mode; false when the port gives no source.
  virtual bool addToMainRunLoop(void* notificationPort) = 0;
  // Lets the sleep announced with `argument` go ahead; the system's result code.
  virtual int allowPowerChange(KernelHandle rootPort, std::intptr_t argument) = 0;
  // Runs the main run loop on the calling thread (which must be the main thread); returns
  // only when nothing is left attached to it.
  virtual void runMainRunLoop() = 0;
};

// Power notifications over the system calls: registration with this object as the
// context, the port attached to the main run loop, every message handed to the callback,
// sleep allowed through the root port. The registration lasts as long as the process.
// Thread-safe.
class KernelPowerEvents final : public PowerEvents, private PowerMessageSink {
 public:
  explicit KernelPowerEvents(std::unique_ptr<PowerKernelCalls> calls);

  bool registerForSystemPower(Callback callback) override;
  void allowPowerChange(std::intptr_t argument) override;
  [[noreturn]] void runMainLoop() override;

 private:
  void powerMessage(std::uint32_t messageType, std::intptr_t argument) override;

  const std::unique_ptr<PowerKernelCalls> calls_;
  std::mutex mu_;
  std::condition_variable never_;
  Callback callback_;
  KernelHandle rootPort_ = 0;
  bool tried_ = false;
  bool attached_ = false;
};

}  // namespace orvane::platform
