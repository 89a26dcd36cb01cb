#pragma once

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

 private:
  OrvaneError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace orvane
