#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>

namespace orvane {

// The one way through for the fan writes of every FanControl that shares it. A command
// that can be stopped gives its FanControls one gate; its stop closes the gate with the
// hand-back, so that the hand-back is the last fan write of the process, even while another
// thread is inside a fan operation (between the "Ftst" unlock and its mode writes, say).
// A write in progress holds the close back; a write that comes after it is refused.
// Thread-safe.
class FanWriteGate {
 public:
  // Whether a write takes the fans (the unlock, a target) or hands them back.
  enum class Effect { takes, handsBack };

  // Runs `writes` unless the gate is closed; false, without running them, once it is.
  // `writes` returns whether every write landed: a landed take marks the fans taken, a
  // hand-back whose writes all landed marks them handed back.
  bool pass(Effect effect, const std::function<bool()>& writes);

  // Runs `record` while the gate is open, under the same exclusion as the writes: an
  // event-log line about a write that landed, so that it comes before a stop's hand-back
  // and its line, never after them. Whether it ran.
  bool whileOpen(const std::function<void()>& record);

  // Closes the gate for good: waits for a write in progress, then runs `handBack` with
  // whether the fans are taken, while no other write can pass. `handBack` returns whether
  // the fans are handed back. Closing again runs `handBack` again.
  void close(const std::function<bool(bool fansTaken)>& handBack);

 private:
  std::mutex mu_;
  bool closed_ = false;
  bool taken_ = false;
};

// What a fan operation throws once the gate it writes through has been closed.
class FanWritesClosed : public std::runtime_error {
 public:
  FanWritesClosed()
      : std::runtime_error("Fan writes have stopped: the command is handing the fans back") {}
};

}  // namespace orvane
