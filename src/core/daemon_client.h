#pragma once

#include <stdexcept>
#include <string>

#include "core/thermal_monitor.h"
#include "platform/platform.h"

namespace orvane {

// The client's errors; what() is the message the user sees.
class DaemonError : public std::runtime_error {
 public:
  enum class Kind { commandFailed, notRunning, connectionFailed };

  // The daemon answered with an error reply carrying `text`.
  static DaemonError commandFailed(const std::string& text);
  static DaemonError notRunning();
  static DaemonError connectionFailed();

  Kind kind() const { return kind_; }
  // The daemon's error text (commandFailed); empty for the other cases.
  const std::string& text() const { return text_; }

 private:
  DaemonError(Kind kind, const std::string& message, std::string text = {})
      : std::runtime_error(message), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The client of the daemon's socket, for an application that drives the fans through the
// daemon. Keeps no state: every call makes, uses and closes its own connection, so calls
// from several threads are fine; each blocks until the daemon replies or hangs up.
class DaemonClient {
 public:
  explicit DaemonClient(platform::Platform& platform) : platform_(platform) {}

  // One exchange: writes `command` and a line feed, returns the reply trimmed. Throws
  // DaemonError: notRunning when nothing accepts the connection; connectionFailed when no
  // socket can be made, when the listener runs as neither root nor this user (checked
  // before anything is written), or when no reply comes; commandFailed for an error reply.
  std::string send(const std::string& command);

  // Sends the request text of `command` ("max", "auto", "set <whole rpm>") and drops the
  // reply. An RPM that is not finite or does not fit 64 bits as a whole number fails with
  // commandFailed("usage: set <rpm>") before any connection is made.
  void execute(const FanCommand& command);

 private:
  platform::Platform& platform_;
};

}  // namespace orvane
