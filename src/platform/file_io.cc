/*
 * Opens, reads and writes files through file descriptors held by FileHandle. The open functions
 * reject what they must not touch: a symbolic link in the last path component when appending or
 * creating, an existing name when creating, and anything that is not a regular file when appending
 * or reading. Failures come back as an empty handle or nullopt, except createNewFile, which
 * throws.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::platform {

// Without the self check, close() would shut this handle's own descriptor and release() would then
// hand back -1.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// After this the handle holds -1, so close() leaves the descriptor alone and the caller owns it.
int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() {
  // Setting -1 afterwards makes a second close() do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileHandle::writeAll(std::string_view bytes) {
  // A closed handle writes nothing and reports failure.
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // Short writes are resumed from `done`, and an interrupted call is simply retried; a zero-byte
    // write counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

namespace {

// Keeps `fd` only when it is a regular file, then makes its writes and reads blocking again
// (O_NONBLOCK was there only so that opening a FIFO could not hang).
FileHandle keepRegular(int fd) {
  if (fd < 0) return {};
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return handle;
}

}  // namespace

FileHandle openRegularForAppend(const std::filesystem::path& path, unsigned mode) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK makes a write-only open of a
  // FIFO with no reader fail at once instead of waiting.
  return keepRegular(::open(path.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            mode_t(mode)));
}

FileHandle createNewFile(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL fails on any existing name, a dangling symbolic link included, so an existing file is
  // never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
  if (fd < 0)
    throw std::filesystem::filesystem_error("Couldn't create file", path,
                                            std::error_code(errno, std::generic_category()));
  return FileHandle(fd);
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit) {
  // A symbolic link is followed here, but a FIFO opens without waiting and /dev/zero opens too;
  // keepRegular then turns both away before any read.
  FileHandle file = keepRegular(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.isOpen()) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    // With limit 4 and a 5-byte file, the first read gives 5 and 0 + 5 > 4 yields nullopt; with
    // limit 5 the bytes are kept and the next read returns 0.
    if (content.size() + std::size_t(n) > limit) return std::nullopt;
    content.append(buffer, std::size_t(n));
  }
}

}  // namespace orvane::platform
