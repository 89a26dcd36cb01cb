#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/power_events.h"

namespace orvane::platform {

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
