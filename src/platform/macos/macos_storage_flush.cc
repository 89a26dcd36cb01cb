// On macOS fsync(2) hands the data to the drive, which may still hold it in its own cache
// when the power goes; F_FULLFSYNC also has the drive write that cache out. File systems
// that do not support it (some network and external ones) refuse it, and get fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_replacement.h"

namespace orvane::platform {

int flushToStorage(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace orvane::platform
