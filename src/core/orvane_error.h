#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

// The error type of the core library; what() is the message shown to the user.
class OrvaneError : public std::runtime_error {
 public:
  enum class Kind { unlockFailed, readFailed, writeFailed, rpmOutOfRange, smcConnectionFailed };

  static OrvaneError unlockFailed(const std::string& text);
  static OrvaneError readFailed(const std::string& key);
  static OrvaneError writeFailed(const std::string& key);
  static OrvaneError rpmOutOfRange(float requested, float min, float max);
  static OrvaneError smcConnectionFailed();

  Kind kind() const { return kind_; }

  // What a fan operation that failed after it took fans did with them: nothing was taken,
  // the fans it took were handed back, or the hand-back failed too and fans may still be
  // under manual control (the message then says so after a line feed).
  enum class TakenFans { none, handedBack, stillTaken };
  TakenFans takenFans() const { return takenFans_; }
  // The same error after a hand-back of what the operation took; `failure`, when the
  // hand-back failed, is added to the message on a line of its own.
  OrvaneError afterHandBack(const std::optional<std::string>& failure) const;

 private:
  OrvaneError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
  TakenFans takenFans_ = TakenFans::none;
};

}  // namespace orvane
