// On Linux fsync(2) also has the drive write out its own cache, where the file system sends
// it a flush, as the common ones do by default.
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_replacement.h"

namespace orvane::platform {

int flushToStorage(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace orvane::platform
