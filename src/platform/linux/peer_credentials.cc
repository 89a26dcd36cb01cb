// Peer credentials of a Unix-domain connection on Linux (SO_PEERCRED); the macOS back end
// supplies the same operation with getpeereid.
#include <sys/socket.h>

#include "platform/posix/unix_socket.h"

namespace orvane::platform {

std::optional<unsigned> peerUserId(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return static_cast<unsigned>(credentials.uid);
}

}  // namespace orvane::platform
