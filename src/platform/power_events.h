#pragma once

#include <cstdint>
#include <functional>

namespace orvane::platform {

// System power notifications: word that the system asks to sleep, is about to sleep or has
// woken, delivered on the thread that runs the main run loop.
class PowerEvents {
 public:
  // Message types, as the system numbers them.
  static constexpr std::uint32_t canSystemSleep = 0xE0000270;
  static constexpr std::uint32_t systemWillSleep = 0xE0000280;
  static constexpr std::uint32_t systemHasPoweredOn = 0xE0000300;

  // Called with a message type and the notification's argument, which a sleep message
  // needs back in `allowPowerChange`.
  using Callback = std::function<void(std::uint32_t messageType, std::intptr_t argument)>;

  virtual ~PowerEvents() = default;
  // Registers `callback` for the notifications and attaches them to the main run loop;
  // false when the system refuses, and then no callback ever comes. Call once, before
  // `runMainLoop`.
  virtual bool registerForSystemPower(Callback callback) = 0;
  // Lets the sleep announced with `argument` go ahead. Any thread.
  virtual void allowPowerChange(std::intptr_t argument) = 0;
  // Runs the main run loop on the calling thread, delivering callbacks there; never
  // returns.
  [[noreturn]] virtual void runMainLoop() = 0;
};

}  // namespace orvane::platform
