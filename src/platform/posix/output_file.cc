#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/posix/file_io.h"
#include "platform/posix/home_directory.h"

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

  // Owner and permissions are given as for what the walk gives away: best effort, since on
  // a file system without owners the file stays usable anyway.
  NewFileRules rules;
  if (exists && S_ISREG(entry.st_mode)) {
    rules.owner = EntryOwner{unsigned(entry.st_uid), unsigned(entry.st_gid)};
    rules.mode = unsigned(entry.st_mode & 0777);
    rules.exactMode = true;
  } else if (!inHome && here.st_uid != 0) {
    rules.owner = EntryOwner{unsigned(here.st_uid), unsigned(here.st_gid)};
  }
  // In the home, the walk's folder gives the new file to the home's owner.
  try {
    folder.writeAtomically(name, bytes, rules);
  } catch (const fs::filesystem_error& e) {
    fail(path, e.code());
  }
}

}  // namespace

void writeOutputFile(SystemInfo& system, const fs::path& path, std::string_view bytes) {
  if (system.effectiveUid() == 0) return writeAsRoot(system, path, bytes);
  writeFollowingLinks(path, bytes);
}

}  // namespace orvane::platform
