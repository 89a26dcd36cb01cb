#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "platform/home_directory.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::error_code lastError(int fallback = EIO) {
  return std::error_code(errno != 0 ? errno : fallback, std::generic_category());
}

[[noreturn]] void fail(const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error("Couldn't write file", path, ec);
}

// Writes all of `bytes` into `file` and closes it.
void writeWhole(FileHandle file, const fs::path& shown, std::string_view bytes) {
  errno = 0;
  if (!file.writeAll(bytes)) fail(shown, lastError());
  if (::close(file.release()) != 0) fail(shown, lastError());
}

// A user's run: links are followed, to the folder and at the name.
void writeFollowingLinks(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  const fs::file_status target = fs::status(path, ec);
  if (fs::exists(target) && !fs::is_regular_file(target)) {
    // Replacing a device or a FIFO would leave, say, /dev/null a regular file.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.isOpen()) fail(path, lastError());
    return writeWhole(std::move(file), path, bytes);
  }
  const fs::path real = fs::is_regular_file(target) && fs::is_symlink(fs::symlink_status(path, ec))
                            ? fs::canonical(path)
                            : path;
  const fs::path folder = real.parent_path();
  Folder::open(folder.empty() ? "." : folder).writeAtomically(real.filename().string(), bytes);
}

// The owner of the home folder that root works for; none when it is root or unknown.
std::optional<uid_t> homeOwner(SystemInfo& system) {
  struct stat st {};
  if (::stat(system.homeDirectory().c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

// Root's run: see output_file.h.
void writeAsRoot(SystemInfo& system, const fs::path& typed, std::string_view bytes) {
  const fs::path path = fs::absolute(typed).lexically_normal();
  if (!path.has_filename()) fail(path, std::make_error_code(std::errc::is_a_directory));
  const std::string name = path.filename().string();
  const HomeDirectory home(system);
  const std::optional<fs::path> inHome = home.below(path.parent_path());
  const Folder folder = inHome ? home.openFolder(*inHome) : Folder::open(path.parent_path());
  const int at = folder.descriptor();

  struct stat here {};
  if (::fstat(at, &here) != 0) fail(path, lastError());
  struct stat entry {};
  bool exists = ::fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) fail(path, lastError());

  if (exists && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
    FileHandle file(::openat(at, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!file.isOpen()) fail(path, lastError());
    if (::fstat(file.fd(), &entry) != 0) fail(path, lastError());
    if (!S_ISREG(entry.st_mode)) return writeWhole(std::move(file), path, bytes);
    // A regular file took the name since: it is replaced as one.
  }

  const bool replacing = exists && (S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode));
  if (replacing && (here.st_mode & S_ISVTX) && entry.st_uid != 0 && entry.st_uid != here.st_uid &&
      entry.st_uid != homeOwner(system)) {
    throw OutputRefusedError(path.string() +
                             " belongs to another user in a folder with the sticky bit, which "
                             "root does not replace");
  }

  const std::string temporary = temporaryNameFor(name);
  FileHandle file = folder.createNewFile(temporary, 0644);
  // Best effort, as for what the walk gives away: on a file system without owners the
  // file stays usable anyway.
  if (exists && S_ISREG(entry.st_mode)) {
    [[maybe_unused]] const int owned = ::fchown(file.fd(), entry.st_uid, entry.st_gid);
    [[maybe_unused]] const int moded = ::fchmod(file.fd(), entry.st_mode & 0777);
  } else if (!inHome && here.st_uid != 0) {
    [[maybe_unused]] const int owned = ::fchown(file.fd(), here.st_uid, here.st_gid);
  }
  try {
    writeWhole(std::move(file), path, bytes);
    if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) fail(path, lastError());
  } catch (...) {
    folder.remove(temporary);
    throw;
  }
}

}  // namespace

void writeOutputFile(SystemInfo& system, const fs::path& path, std::string_view bytes) {
  if (system.effectiveUid() == 0) return writeAsRoot(system, path, bytes);
  writeFollowingLinks(path, bytes);
}

}  // namespace orvane::platform
