/*
 * Wraps POSIX calls for Unix-domain stream sockets. It creates sockets whose writes fail instead
 * of raising SIGPIPE. It binds, connects and listens on a filesystem path, and accepts connections
 * with a cancel pipe. It does single reads and writes that retry on EINTR, drains unread input,
 * and removes a socket path only if it still names the same file. A server binds, listens, then
 * calls acceptConnection with a CancelPipe's read end; signalling the pipe ends that accept.
 */
#include "platform/posix/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace orvane::platform {
namespace {

sockaddr_un addressFor(const std::filesystem::path& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The zeroed structure keeps the last byte of sun_path zero, so a path of sun_path's size or
  // longer is truncated and still terminated.
  const std::size_t n = std::min(text.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path, text.data(), n);
  return address;
}

bool setTimeLimit(int socket, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000. A zero limit gives a zeroed timeval, which
  // means no limit.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Where send() has no MSG_NOSIGNAL the socket itself is told not to raise SIGPIPE.
FileHandle withoutBrokenPipeSignal(FileHandle socket) {
#ifdef SO_NOSIGPIPE
  // An empty handle from a failed socket() is passed through unchanged, so the caller still sees
  // the failure.
  if (socket.isOpen()) {
    int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return socket;
}

}  // namespace

FileHandle createUnixStreamSocket() {
  return withoutBrokenPipeSignal(FileHandle(::socket(AF_UNIX, SOCK_STREAM, 0)));
}

bool connectUnixSocket(int socket, const std::filesystem::path& path) {
  const sockaddr_un address = addressFor(path);
  for (;;) {
    // An interrupted connect is tried again; any other failure returns false with errno set by
    // connect.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return true;
    if (errno != EINTR) return false;
  }
}

std::error_code bindUnixSocket(int socket, const std::filesystem::path& path) {
  const sockaddr_un address = addressFor(path);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

bool listenOnSocket(int socket, int backlog) { return ::listen(socket, backlog) == 0; }

FileHandle acceptConnection(int socket, int cancel) {
  // A timeout of -1 waits until the listener or the cancel pipe becomes readable.
  pollfd fds[2] = {{socket, POLLIN, 0}, {cancel, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return {};
  // The cancel pipe is checked first, so when both are ready the pending connection is not
  // accepted. ECANCELED lets the caller tell a cancel from a failed accept.
  if (fds[1].revents != 0) {
    errno = ECANCELED;
    return {};
  }
  return withoutBrokenPipeSignal(FileHandle(::accept(socket, nullptr, nullptr)));
}

bool setReadTimeLimit(int socket, std::chrono::milliseconds limit) {
  return setTimeLimit(socket, SO_RCVTIMEO, limit);
}

bool setWriteTimeLimit(int socket, std::chrono::milliseconds limit) {
  return setTimeLimit(socket, SO_SNDTIMEO, limit);
}

long readOnce(int socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(socket, buffer.data(), buffer.size());
    // A time limit set by setReadTimeLimit shows up here as -1 with errno EAGAIN or EWOULDBLOCK.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long writeOnce(int socket, std::string_view bytes) {
  // Where the socket can be told (SO_NOSIGPIPE, macOS) it was, and no flag is passed: a
  // newer SDK's MSG_NOSIGNAL may be unknown to an older kernel running the program.
#if defined(SO_NOSIGPIPE) || !defined(MSG_NOSIGNAL)
  constexpr int flags = 0;
#else
  // Without SO_NOSIGPIPE, this flag makes a send to a gone peer fail with EPIPE instead of raising
  // SIGPIPE.
  constexpr int flags = MSG_NOSIGNAL;
#endif
  for (;;) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), flags);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

std::error_code shutDownSending(int socket) {
  if (::shutdown(socket, SHUT_WR) == 0) return {};
  return {errno, std::generic_category()};
}

Drained drainReceived(int socket, std::optional<char> through, std::size_t maxBytes,
                      std::chrono::milliseconds limit) {
  // There is one deadline for the whole drain, so repeated waits for trickling bytes never add up
  // past `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Drained drained;
  bool awaiting = through.has_value();
  std::array<char, 4096> buffer;
  while (drained.bytes < maxBytes) {
    // Rounding up keeps 0.3 ms left counted as 1 ms, not as a timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The limit is on waiting: what is already there is read away with no time left too.
    if (awaiting && left.count() <= 0) {
      drained.error = std::make_error_code(std::errc::timed_out);
      return drained;
    }
    // Only an awaited byte is waited for; otherwise a look at what is there.
    pollfd fd{socket, POLLIN, 0};
    // poll takes an int count of milliseconds, so the wait is clamped. When nothing is awaited,
    // the timeout is zero: just a look at what is there.
    const int wait = awaiting ? static_cast<int>(std::min<long long>(left.count(), INT_MAX)) : 0;
    const int ready = ::poll(&fd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      drained.error = {errno, std::generic_category()};
      return drained;
    }
    if (ready == 0) {
      // Nothing was awaited and nothing was waiting, so the drain ends with no error.
      if (!awaiting) return drained;  // nothing more is waiting
      continue;                       // the deadline is checked above
    }
    // Never reads past the cap. For example, with maxBytes 4096 and 4000 already read, at most 96
    // more are asked for.
    const std::size_t want = std::min(buffer.size(), maxBytes - drained.bytes);
    // Never blocks: poll found something to read (data, the end, or an error).
    const ssize_t n = ::recv(socket, buffer.data(), want, MSG_DONTWAIT);
    // The other end ended its stream, which ends the drain with no error, even if the awaited byte
    // never came.
    if (n == 0) return drained;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      drained.error = {errno, std::generic_category()};
      return drained;
    }
    // The awaited byte anywhere in this chunk ends the waiting. Bytes after it are still counted,
    // and later polls only look, with no wait.
    if (awaiting && std::memchr(buffer.data(), *through, std::size_t(n)) != nullptr)
      awaiting = false;
    drained.bytes += static_cast<std::size_t>(n);
  }
  // Reached once maxBytes bytes have been read, whatever may still be unread.
  drained.error = std::make_error_code(std::errc::message_size);
  return drained;
}

bool setPathMode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool removePath(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

std::optional<PathIdentity> identityOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat identifies a symbolic link at `path` itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return PathIdentity{static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
}

bool removePathIfStill(const std::filesystem::path& path, const PathIdentity& identity) {
  // If nothing stands at `path`, the empty optional never equals `identity`, and nothing is
  // unlinked.
  return identityOf(path) == identity && removePath(path);
}

CancelPipe::CancelPipe() {
  int fds[2];
  // If pipe fails, both handles stay empty and isOpen reports false.
  if (::pipe(fds) == 0) {
    read_ = FileHandle(fds[0]);
    write_ = FileHandle(fds[1]);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
}

void CancelPipe::signal() {
  if (write_.isOpen()) {
    const char byte = 1;
    // The result is ignored. The write end is non-blocking, so a full pipe makes the write fail at
    // once, and a byte already in the pipe keeps the read end readable.
    [[maybe_unused]] ssize_t n = ::write(write_.fd(), &byte, 1);
  }
}

}  // namespace orvane::platform
