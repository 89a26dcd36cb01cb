#include "platform/posix/standard_streams.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::platform {

std::error_code openClosedStandardStreams() {
  // In order: with every lower descriptor open, open(2) hands out the closed one itself.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not closed on exec: a child process gets the null device on the stream too.
    if (::open("/dev/null", O_RDWR) < 0) return {errno, std::generic_category()};
  }
  return {};
}

std::optional<int> standardOutputColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return ws.ws_col;
}

}  // namespace orvane::platform
