/*
 * Checks for a running daemon by trying a Unix stream connection to its socket path, resolved
 * through the platform.
 */
#include "core/orvane_daemon.h"

#include "platform/posix/unix_socket.h"

namespace orvane {

bool OrvaneDaemon::isRunning(platform::Platform& platform) {
  platform::FileHandle socket = platform::createUnixStreamSocket();
  if (!socket.isOpen()) return false;
  return platform::connectUnixSocket(socket.fd(), platform.system->systemPath(socketPath));
}

}  // namespace orvane
