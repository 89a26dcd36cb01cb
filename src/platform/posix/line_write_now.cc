#include "platform/posix/line_write_now.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/file_io.h"

namespace orvane::platform {
namespace {

// Whether a write to `fd` would find room now.
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
    if (errno != EINTR) return false;
  }
}

// `line` and its line feed in at most `limit` bytes, cut before a UTF-8 continuation byte.
std::string lineOfAtMost(std::string_view line, std::size_t limit) {
  if (line.size() + 1 > limit) {
    std::size_t n = limit - 1;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
    line = line.substr(0, n);
  }
  std::string bytes(line);
  bytes += '\n';
  return bytes;
}

// A terminal takes what room it has and blocks for the rest, however poll answered (a
// pseudo-terminal whose reader is slow; on macOS a stopped one whose queue is short): the
// line goes through a description of the terminal's own in non-blocking mode instead.
bool writeToTerminal(int fd, const std::string& bytes) {
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0) return false;
  FileHandle own(::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return own.isOpen() && writeAllTo(own.fd(), bytes);
}

}  // namespace

bool writeLineNow(int fd, std::string_view line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A file does not wait on a reader.
  if (S_ISREG(st.st_mode)) return writeAllTo(fd, std::string(line) + '\n');
  if (!writableNow(fd)) return false;
  const std::string bytes = lineOfAtMost(line, PIPE_BUF);
  if (S_ISSOCK(st.st_mode)) {
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int flags = MSG_DONTWAIT;  // the process ignores the broken-pipe signal
#endif
    for (;;) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
      if (n >= 0) return std::size_t(n) == bytes.size();
      if (errno != EINTR) return false;
    }
  }
  if (::isatty(fd)) return writeToTerminal(fd, bytes);
  // A pipe or FIFO that polls writable has room for PIPE_BUF bytes at least (Linux: a free
  // page of its ring; macOS: its writability test asks for PIPE_BUF bytes free), and a write
  // of at most PIPE_BUF bytes goes in whole or not at all: this one cannot wait.
  return writeAllTo(fd, bytes);
}

bool writeLineToStandardErrorNow(std::string_view line) {
  return writeLineNow(STDERR_FILENO, line);
}

}  // namespace orvane::platform
