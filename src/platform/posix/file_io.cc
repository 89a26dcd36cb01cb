#include "platform/posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

namespace orvane::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool FileHandle::writeAll(std::string_view bytes) { return fd_ >= 0 && writeAllTo(fd_, bytes); }

std::error_code FileHandle::writeRecord(std::string_view record) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // Where the landed bytes lie is learnt only after a short write, from where the descriptor
  // stands then: a record written at once costs its one write. A descriptor opened for
  // appending writes each piece at the end as it is at that moment, which another process
  // appending to the same file may have moved since the record began.
  off_t start = -1, end = -1;
  bool oneRun = true;  // the landed bytes lie together, nobody else's among them
  std::string_view rest = record;
  int failure = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;  // EIO: a write that wrote nothing and said no more
      break;
    }
    rest.remove_prefix(std::size_t(n));
    if (rest.empty() || !oneRun) continue;
    // A FIFO or a device has no offset (ESPIPE): what reached it cannot be taken back.
    const off_t after = ::lseek(fd_, 0, SEEK_CUR);
    if (after < 0 || (end >= 0 && after - n != end)) {
      oneRun = false;
      continue;
    }
    if (start < 0) start = after - n;
    end = after;
  }
  if (failure == 0) return {};
  // Cut back only while the landed bytes are still the file's end: what another writer
  // appended after them is kept, and so are they. A writer that appends between this look
  // and the cut is not seen; that moment comes only after a failed write.
  struct stat st {};
  if (oneRun && start >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == end &&
      ::ftruncate(fd_, start) == 0)
    ::lseek(fd_, start, SEEK_SET);
  return {failure, std::generic_category()};
}

bool FileHandle::stillLinked() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

namespace {

// "." + name + "." + the random part + ".tmp"; the random part is 16 lower-case hex digits.
constexpr std::size_t randomDigits = 16;
constexpr std::string_view temporarySuffix = ".tmp";

}  // namespace

std::string temporaryNameFor(const std::string& name) {
  std::random_device rd;
  char suffix[randomDigits + 1];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
  return "." + name + "." + suffix + std::string(temporarySuffix);
}

bool isTemporaryNameFor(const std::string& name, std::string_view candidate) {
  const std::string prefix = "." + name + ".";
  if (candidate.size() != prefix.size() + randomDigits + temporarySuffix.size() ||
      !candidate.starts_with(prefix) || !candidate.ends_with(temporarySuffix))
    return false;
  const std::string_view digits = candidate.substr(prefix.size(), randomDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

FileHandle openRegularForAppendAt(int dirFd, const std::string& name, unsigned mode, bool& created,
                                  std::optional<unsigned> soleLinkOwner) {
  constexpr int appendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Opening an existing file and creating a missing one are separate steps, so that the
  // caller learns which happened; a file made in between is simply opened on the next try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dirFd, name.c_str(), appendFlags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      FileHandle file = keepRegular(fd);
      // Opening wrote nothing yet: the descriptor's own file is checked, not the name.
      struct stat st {};
      if (file.isOpen() && soleLinkOwner &&
          (::fstat(file.fd(), &st) != 0 || st.st_nlink != 1 ||
           st.st_uid != uid_t(*soleLinkOwner))) {
        errno = EPERM;
        return {};
      }
      return file;
    }
    fd = ::openat(dirFd, name.c_str(), appendFlags | O_CREAT | O_EXCL, mode_t(mode));
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return keepRegular(fd);
    }
  }
  created = false;
  return {};
}

FileHandle createNewFileAt(int dirFd, const std::string& name, unsigned mode) {
  return FileHandle(::openat(dirFd, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode)));
}

std::optional<std::string> readRegularFileAt(int dirFd, const std::string& name, bool followLink,
                                             std::size_t limit) {
  FileHandle file = keepRegular(::openat(
      dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW)));
  if (!file.isOpen()) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    if (content.size() + std::size_t(n) > limit) return std::nullopt;
    content.append(buffer, std::size_t(n));
  }
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit) {
  return readRegularFileAt(AT_FDCWD, path.string(), /*followLink=*/true, limit);
}

}  // namespace orvane::platform
