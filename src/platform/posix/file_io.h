#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::platform {

// POSIX file access that never follows a planted link where it must not, never blocks on a
// FIFO or device, and never reads without bound. Commands such as `sudo orvane ...` keep the
// user's HOME, so root writes into directories the user controls: these calls are how the
// core opens files there. The same on every back end.

// Writes all of `bytes` to `fd`, going on after a short write and EINTR; false when a write
// fails (errno tells why).
bool writeAllTo(int fd, std::string_view bytes);

// An open file descriptor, closed when the handle goes. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();
  void close();
  // Writes all of `bytes` (retrying short writes and EINTR); false when a write fails.
  bool writeAll(std::string_view bytes);
  // Writes `record` (a line, or lines that belong together) whole or not at all: when a
  // write fails part way, the file is cut back to where the record's bytes began, so that
  // it ends at its last whole record. On a file other processes append to, what another
  // writer appended after the record's first bytes is never cut: the record's piece then
  // stays where it is. One write when it succeeds at once. No error, or the error of the
  // failed write (EIO for a write that wrote nothing and said no more).
  std::error_code writeRecord(std::string_view record);
  // True while the open file still has a name in some folder; false once every link to it
  // is gone, and for an empty handle.
  bool stillLinked() const;

 private:
  int fd_ = -1;
};

// The content of the regular file at `path` (a link to one is followed), opened without
// blocking; none when it is anything else, cannot be read, or holds more than `limit` bytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           std::size_t limit = std::size_t(1) << 20);

// The same kinds of access to the entry `name` of the folder open at `dirFd`. The folder
// walks of home_directory.h are built on these.

// Opens `name` for appending, creating it (with `mode`) when missing; `created` tells
// which. Never follows a symbolic link at `name` and never blocks; anything there but a
// regular file is refused, and with `soleLinkOwner` so is an existing file that has more
// than one link (a hard link to a file elsewhere) or another owner. An empty handle (errno
// set) when it cannot be opened.
FileHandle openRegularForAppendAt(int dirFd, const std::string& name, unsigned mode, bool& created,
                                  std::optional<unsigned> soleLinkOwner = std::nullopt);
// Creates `name` as a new regular file, open for writing. An empty handle (errno set) when
// anything already stands at that name, a symbolic link or a dangling one included.
FileHandle createNewFileAt(int dirFd, const std::string& name, unsigned mode);
// A random name beside `name` for a file that is then renamed over it, so two writers never
// share one; hidden, and it never ends in ".json".
std::string temporaryNameFor(const std::string& name);
// Whether `candidate` is a name that temporaryNameFor(name) could give, exactly.
bool isTemporaryNameFor(const std::string& name, std::string_view candidate);
// As readRegularFile; a link at `name` is followed only with `followLink`.
std::optional<std::string> readRegularFileAt(int dirFd, const std::string& name, bool followLink,
                                             std::size_t limit);

}  // namespace orvane::platform
