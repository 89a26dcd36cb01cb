#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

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

// A power source driven by hand, for a host with no power notifications of its own and
// for tests: `askSleep` and `wake` post messages; the main run loop (or `deliverPending`,
// on the caller's thread) hands them to the callback in order. Thread-safe.
class DrivenPowerEvents final : public PowerEvents {
 public:
  bool registerForSystemPower(Callback callback) override;
  void allowPowerChange(std::intptr_t argument) override;
  [[noreturn]] void runMainLoop() override;

  // Posts the system's sleep request (can-sleep, then will-sleep) with `argument`.
  void askSleep(std::intptr_t argument);
  // Posts word of a wake.
  void wake();
  // Delivers every posted message on the calling thread; returns how many.
  int deliverPending();
  // Whether registration succeeds (true unless a test says otherwise).
  void setRegistrationWorks(bool works);
  bool registered() const;
  // The arguments given to `allowPowerChange`, in order.
  std::vector<std::intptr_t> allowed() const;

 private:
  struct Message {
    std::uint32_t type;
    std::intptr_t argument;
  };
  void post(Message m);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> pending_;
  Callback callback_;
  bool registrationWorks_ = true;
  std::vector<std::intptr_t> allowed_;
};

}  // namespace orvane::platform
