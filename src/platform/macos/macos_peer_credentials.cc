// Peer credentials of a Unix-domain connection on macOS: the effective user id the kernel
// recorded when the other end connected or listened.
#include <sys/types.h>
#include <unistd.h>

#include "platform/posix/unix_socket.h"

namespace orvane::platform {

std::optional<unsigned> peerUserId(int socket) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket, &uid, &gid) != 0) return std::nullopt;
  return static_cast<unsigned>(uid);
}

}  // namespace orvane::platform
