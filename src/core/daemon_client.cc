/*
 * Carries out the client side of the daemon's socket protocol. Each send opens a new Unix stream
 * socket to the daemon's path under the platform's system root and refuses a listener owned by
 * neither root nor this user. It then writes one line and turns what a single read returns into
 * the reply text or a DaemonError. execute maps a FanCommand to its request text and goes through
 * send. The DaemonError factories fix the user-facing messages, which the tests compare word for
 * word.
 */
#include "core/daemon_client.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/daemon_protocol.h"
#include "core/orvane_daemon.h"
#include "platform/posix/unix_socket.h"

namespace orvane {

// what() gets the "Daemon error: " prefix, while text() keeps the daemon's words bare so callers
// can match on them.
DaemonError DaemonError::commandFailed(const std::string& text) {
  return DaemonError(Kind::commandFailed, "Daemon error: " + text, text);
}

DaemonError DaemonError::notRunning() {
  return DaemonError(Kind::notRunning, "Orvane daemon is not running. Run: sudo orvane install");
}

DaemonError DaemonError::connectionFailed() {
  return DaemonError(Kind::connectionFailed, "Failed to connect to daemon socket");
}

std::string DaemonClient::send(const std::string& command) {
  platform::FileHandle socket = platform::createUnixStreamSocket();
  if (!socket.isOpen()) throw DaemonError::connectionFailed();
  // The path is resolved against the platform's system root, which the tests point at a temporary
  // directory.
  const auto path = platform_.system->systemPath(OrvaneDaemon::socketPath);
  // A refused connect means nobody listens, including when only a stale socket file is left at the
  // path.
  if (!platform::connectUnixSocket(socket.fd(), path)) throw DaemonError::notRunning();
  // Anyone may leave a socket at a path under /tmp while no daemon runs; only root's
  // daemon, or one of our own, gets to see the commands.
  const auto peer = platform::peerUserId(socket.fd());
  if (!peer || (*peer != 0 && *peer != platform_.system->effectiveUid()))
    throw DaemonError::connectionFailed();

  platform::writeOnce(socket.fd(), command + "\n");
  // One byte larger than any read and zero-filled; only maxReplyBytes are ever read into it, in a
  // single call.
  std::array<char, maxReplyBytes + 1> buffer{};
  const long n = platform::readOnce(socket.fd(), std::span(buffer.data(), maxReplyBytes));
  // Zero means the daemon hung up without replying and a negative value is a read error; both
  // count as connection failures.
  if (n < 1) throw DaemonError::connectionFailed();
  ClientReply reply = readClientReply(std::string_view(buffer.data(), std::size_t(n)));
  if (reply.error) throw DaemonError::commandFailed(reply.text);
  return reply.text;
}

void DaemonClient::execute(const FanCommand& command) {
  switch (command.kind()) {
    case FanCommand::Kind::setMax:
      send("max");
      return;
    case FanCommand::Kind::resetAuto:
      send("auto");
      return;
    case FanCommand::Kind::setRPM: {
      // Truncates toward zero: 900.9 gives 900, -1500.7 gives -1500, and -0.5 gives -0.0, which
      // the int64 cast sends as "set 0".
      const double rpm = std::trunc(static_cast<double>(command.rpm()));
      // 2^63 is the first whole double that does not fit.
      constexpr double limit = 9223372036854775808.0;
      // Keeps the cast below defined: NaN, infinities and values at or above 2^63 are refused,
      // while -2^63 itself still fits.
      if (!std::isfinite(rpm) || rpm >= limit || rpm < -limit)
        throw DaemonError::commandFailed("usage: set <rpm>");
      send("set " + std::to_string(static_cast<std::int64_t>(rpm)));
      return;
    }
  }
}

}  // namespace orvane
