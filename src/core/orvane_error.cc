/*
 * Builds the core library's errors, each a kind paired with its user-facing message, and derives
 * the copy that records what a fan operation did with the fans it had taken.
 */
#include "core/orvane_error.h"

#include "core/text_format.h"

namespace orvane {

OrvaneError OrvaneError::unlockFailed(const std::string& text) {
  return {Kind::unlockFailed, "Fan unlock failed: " + text};
}

OrvaneError OrvaneError::readFailed(const std::string& key) {
  return {Kind::readFailed, "Failed to read SMC key: " + key};
}

OrvaneError OrvaneError::writeFailed(const std::string& key) {
  return {Kind::writeFailed, "Failed to write SMC key: " + key + ". Run with sudo."};
}

OrvaneError OrvaneError::rpmOutOfRange(float requested, float min, float max) {
  // The three numbers are each formatted by truncatedText, with U+2013 between min and max.
  return {Kind::rpmOutOfRange, "RPM " + truncatedText(requested) + " is out of range [" +
                                   truncatedText(min) + "\u2013" + truncatedText(max) + "]"};
}

OrvaneError OrvaneError::smcConnectionFailed() {
  return {Kind::smcConnectionFailed, "Failed to connect to AppleSMC. Is this a Mac with SMC?"};
}

OrvaneError OrvaneError::afterHandBack(const std::optional<std::string>& failure) const {
  // The kind is kept. When the hand-back failed, its text is placed after the original message and
  // a line feed. Otherwise the message is copied unchanged.
  OrvaneError out(kind_, failure ? what() + ("\n" + *failure) : std::string(what()));
  // The constructor leaves takenFans_ at none, so it is set only here.
  out.takenFans_ = failure ? TakenFans::stillTaken : TakenFans::handedBack;
  return out;
}

}  // namespace orvane
