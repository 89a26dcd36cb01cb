#include "platform/posix/home_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

// One entry of a folder: never a path of several, nor one that leads out of the folder.
bool isEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void requireEntryName(const std::string& name, const fs::path& folder) {
  if (!isEntryName(name))
    fail("Not a name in the folder", folder / name,
         std::make_error_code(std::errc::invalid_argument));
}

// Why `name` in `dirFd` could not be opened as a folder without following a link.
[[noreturn]] void failToEnter(int dirFd, const std::string& name, const fs::path& shown,
                              std::error_code ec) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    throw NotAFolderError(shown, S_ISLNK(st.st_mode));
  fail("Couldn't open folder", shown, ec);
}

std::optional<std::vector<std::string>> listNames(int dirFd) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  // The copy shares the descriptor's position: start from the top whatever read before.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

// A folder as the system knows it, whatever name it goes by.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

std::error_code removeTreeAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? std::error_code() : lastError();
  }
  // Depth first with one folder open at a time, whatever the depth: each level keeps its
  // identity, its name in the level above and the names still to remove. The way back up is
  // through "..", which must be the folder recorded on the way down: a folder moved
  // meanwhile ends the removal there instead of leading it elsewhere.
  struct Level {
    Identity identity;
    std::string name;
    std::vector<std::string> pending;
  };
  std::vector<Level> levels;
  std::error_code first;
  auto note = [&](std::error_code ec) {
    if (ec && !first) first = ec;
  };
  FileHandle current;
  auto descend = [&](int at, const std::string& entry) {
    FileHandle next(::openat(at, entry.c_str(), folderFlags | O_NOFOLLOW));
    struct stat folder {};
    if (!next.isOpen() || ::fstat(next.fd(), &folder) != 0) return note(lastError());
    errno = 0;
    auto names = listNames(next.fd());
    if (!names) return note(errno ? lastError() : std::make_error_code(std::errc::io_error));
    levels.push_back({{folder.st_dev, folder.st_ino}, entry, std::move(*names)});
    current = std::move(next);
  };
  descend(dirFd, name);
  while (!levels.empty()) {
    if (!levels.back().pending.empty()) {
      const std::string entry = std::move(levels.back().pending.back());
      levels.back().pending.pop_back();
      struct stat kind {};
      if (::fstatat(current.fd(), entry.c_str(), &kind, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) note(lastError());  // gone meanwhile: nothing to remove
      } else if (S_ISDIR(kind.st_mode)) {
        descend(current.fd(), entry);
      } else if (::unlinkat(current.fd(), entry.c_str(), 0) != 0) {
        note(lastError());
      }
      continue;
    }
    const std::string done = std::move(levels.back().name);
    levels.pop_back();
    if (levels.empty()) {
      current.close();
      if (::unlinkat(dirFd, done.c_str(), AT_REMOVEDIR) != 0) note(lastError());
      break;
    }
    FileHandle up(::openat(current.fd(), "..", folderFlags));
    struct stat above {};
    if (!up.isOpen() || ::fstat(up.fd(), &above) != 0) {
      note(lastError());
      break;
    }
    if (Identity{above.st_dev, above.st_ino} != levels.back().identity) {
      note(std::make_error_code(std::errc::operation_canceled));
      break;
    }
    current = std::move(up);
    if (::unlinkat(current.fd(), done.c_str(), AT_REMOVEDIR) != 0) note(lastError());
  }
  return first;
}

// `path` with "." and ".." taken out as the system resolves them: ".." after a symbolic link
// leads to the parent of what the link points to, elsewhere it drops the name before it.
fs::path withDotsResolved(const fs::path& path) {
  fs::path spelled;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      spelled /= part;
      continue;
    }
    struct stat st {};
    if (spelled.has_relative_path() && ::lstat(spelled.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(spelled, ec);
      if (!ec) spelled = std::move(target);
    }
    spelled = spelled.has_relative_path() ? spelled.parent_path() : spelled;
  }
  return spelled;
}

// Refuses root's work in a home that is not there: root does not make another user's home.
class MissingHomeError : public fs::filesystem_error {
 public:
  explicit MissingHomeError(const fs::path& home)
      : fs::filesystem_error("Home folder missing", home,
                             std::make_error_code(std::errc::no_such_file_or_directory)),
        message_("The home folder " + home.string() +
                 " does not exist, and root does not create it") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

NotAFolderError::NotAFolderError(const fs::path& path, bool isLink)
    : fs::filesystem_error(isLink ? "Symbolic link where a folder should be" : "Not a folder", path,
                           std::make_error_code(isLink ? std::errc::too_many_symbolic_link_levels
                                                       : std::errc::not_a_directory)),
      message_(path.string() + (isLink ? " is a symbolic link, which root does not follow in "
                                         "another user's home"
                                       : " is not a folder")) {}

Folder::Folder(FileHandle fd, fs::path path, std::optional<EntryOwner> owner, bool followLinks)
    : fd_(std::move(fd)), path_(std::move(path)), owner_(owner), followLinks_(followLinks) {}

Folder Folder::open(const fs::path& path) {
  FileHandle fd(::open(path.c_str(), folderFlags));
  if (!fd.isOpen()) fail("Couldn't open folder", path, lastError());
  return Folder(std::move(fd), path, std::nullopt, /*followLinks=*/true);
}

Folder Folder::make(const fs::path& path, bool runsAsRoot) {
  const fs::path spelled = withDotsResolved(path);
  if (!runsAsRoot) {
    std::error_code ec;
    fs::create_directories(spelled, ec);
    if (ec) fail("Couldn't create folder", spelled, ec);
    return open(spelled);
  }
  // The nearest folder that exists decides who gets what is made below it.
  fs::path existing = spelled;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && errno == ENOENT && existing.has_relative_path())
    existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  Folder base = open(existing);
  if (::fstat(base.fd_.fd(), &st) != 0) fail("Couldn't open folder", existing, lastError());
  if (st.st_uid != 0) base.owner_ = EntryOwner{unsigned(st.st_uid), unsigned(st.st_gid)};
  const fs::path rest = spelled.lexically_relative(existing);
  return rest == "." ? std::move(base) : base.walk(rest, /*create=*/true);
}

void Folder::giveAway(int fd) const {
  if (!owner_ || owner_->uid == 0) return;
  // Best effort: what matters is that nothing lands outside the home, and on a file system
  // without owners the entry stays usable anyway.
  [[maybe_unused]] const int given = ::fchown(fd, uid_t(owner_->uid), gid_t(owner_->gid));
}

Folder Folder::walk(const fs::path& relative, bool create) const {
  const int noFollow = followsLinks() ? 0 : O_NOFOLLOW;
  int at = fd_.fd();
  FileHandle current;
  fs::path shown = path_;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing "/"
    requireEntryName(name, shown);
    shown /= name;
    FileHandle next(::openat(at, name.c_str(), folderFlags | noFollow));
    bool created = false;
    if (!next.isOpen() && errno == ENOENT && create) {
      if (::mkdirat(at, name.c_str(), 0755) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        fail("Couldn't create folder", shown, lastError());
      }
      next = FileHandle(::openat(at, name.c_str(), folderFlags | noFollow));
    }
    if (!next.isOpen()) {
      const std::error_code ec = lastError();
      if (noFollow) failToEnter(at, name, shown, ec);
      fail("Couldn't open folder", shown, ec);
    }
    if (created) giveAway(next.fd());
    current = std::move(next);
    at = current.fd();
  }
  if (!current.isOpen()) {
    // No step taken: the same folder again, through a descriptor of its own.
    current = FileHandle(::fcntl(fd_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.isOpen()) fail("Couldn't open folder", shown, lastError());
  }
  return Folder(std::move(current), shown, owner_, followLinks_);
}

Folder Folder::openFolder(const fs::path& relative) const { return walk(relative, false); }

Folder Folder::makeFolders(const fs::path& relative) const { return walk(relative, true); }

std::optional<Folder> Folder::makeNewFolder(const std::string& name) const {
  requireEntryName(name, path_);
  if (::mkdirat(fd_.fd(), name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return std::nullopt;
    fail("Couldn't create folder", path_ / name, lastError());
  }
  FileHandle fd(::openat(fd_.fd(), name.c_str(), folderFlags | O_NOFOLLOW));
  if (!fd.isOpen()) failToEnter(fd_.fd(), name, path_ / name, lastError());
  giveAway(fd.fd());
  return Folder(std::move(fd), path_ / name, owner_, followLinks_);
}

FileHandle Folder::createNewFile(const std::string& name, unsigned mode) const {
  requireEntryName(name, path_);
  FileHandle file = createNewFileAt(fd_.fd(), name, mode);
  if (!file.isOpen()) fail("Couldn't create file", path_ / name, lastError());
  giveAway(file.fd());
  return file;
}

FileHandle Folder::createReplacing(const std::string& name, unsigned mode) const {
  requireEntryName(name, path_);
  remove(name);
  return createNewFile(name, mode);
}

FileHandle Folder::openForAppend(const std::string& name, unsigned mode) const {
  if (!isEntryName(name)) {
    errno = EINVAL;
    return {};
  }
  bool created = false;
  // In a folder someone else controls, a hard link at the name could lead anywhere.
  const std::optional<unsigned> soleLinkOwner =
      owner_ ? std::optional<unsigned>(owner_->uid) : std::nullopt;
  FileHandle file = openRegularForAppendAt(fd_.fd(), name, mode, created, soleLinkOwner);
  if (created) giveAway(file.fd());
  return file;
}

std::optional<std::string> Folder::readFile(const std::string& name, std::size_t limit) const {
  if (!isEntryName(name)) return std::nullopt;
  return readRegularFileAt(fd_.fd(), name, followsLinks(), limit);
}

void Folder::writeAtomically(const std::string& name, std::string_view bytes,
                             NewFileRules rules) const {
  requireEntryName(name, path_);
  if (!rules.owner && owner_ && owner_->uid != 0) rules.owner = owner_;
  const ReplaceResult result = replaceFileAt(fd_.fd(), name, bytes, rules);
  switch (result.step) {
    case ReplaceStep::done:
      return;
    case ReplaceStep::newFile:
      throw fs::filesystem_error("Couldn't write file", path_ / result.temporaryName, path_ / name,
                                 result.error);
    case ReplaceStep::rename:
      throw fs::filesystem_error("Couldn't replace file", path_ / result.temporaryName,
                                 path_ / name, result.error);
    case ReplaceStep::folderFlush:
      throw fs::filesystem_error("Couldn't flush folder", path_, result.error);
  }
}

bool Folder::exists(const std::string& name) const {
  struct stat st {};
  return isEntryName(name) && ::fstatat(fd_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::error_code Folder::remove(const std::string& name) const {
  if (!isEntryName(name)) return std::make_error_code(std::errc::invalid_argument);
  struct stat st {};
  if (::fstatat(fd_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  return ::unlinkat(fd_.fd(), name.c_str(), flags) == 0 ? std::error_code() : lastError();
}

std::error_code Folder::removeTree(const std::string& name) const {
  if (!isEntryName(name)) return std::make_error_code(std::errc::invalid_argument);
  return removeTreeAt(fd_.fd(), name);
}

std::optional<std::vector<std::string>> Folder::list() const { return listNames(fd_.fd()); }

HomeDirectory::HomeDirectory(SystemInfo& system)
    : HomeDirectory(system.homeDirectory(), system.effectiveUid() == 0) {}

HomeDirectory::HomeDirectory(fs::path home, bool runsAsRoot)
    : home_(std::move(home)), root_(runsAsRoot) {}

Folder HomeDirectory::start(bool create) const {
  FileHandle fd(::open(home_.c_str(), folderFlags));
  if (!fd.isOpen() && errno == ENOENT) {
    // A home that root made would be root's, and its user locked out of it.
    if (root_) throw MissingHomeError(home_);
    if (create) {
      // Its path is taken as given: a missing home is made, and is then its maker's own.
      std::error_code ignored;
      fs::create_directories(home_, ignored);
      fd = FileHandle(::open(home_.c_str(), folderFlags));
    }
  }
  if (!fd.isOpen()) fail("Couldn't open folder", home_, lastError());
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) fail("Couldn't open folder", home_, lastError());
  // Root's walk wherever someone else could have put a link: a home of another user's, or
  // one that others may write to.
  std::optional<EntryOwner> owner;
  if (root_ && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    owner = EntryOwner{unsigned(st.st_uid), unsigned(st.st_gid)};
  return Folder(std::move(fd), home_, owner, /*followLinks=*/!owner);
}

Folder HomeDirectory::openFolder(const fs::path& relative) const {
  Folder home = start(false);
  return relative.empty() ? std::move(home) : home.openFolder(relative);
}

Folder HomeDirectory::makeFolders(const fs::path& relative) const {
  Folder home = start(true);
  return relative.empty() ? std::move(home) : home.makeFolders(relative);
}

std::optional<Folder> HomeDirectory::findFolder(const fs::path& relative) const {
  try {
    return openFolder(relative);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

void HomeDirectory::checkFolders(const fs::path& relative, bool toCreate) const {
  try {
    openFolder(relative);
  } catch (const MissingHomeError&) {
    if (toCreate) throw;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
}

std::optional<fs::path> HomeDirectory::below(const fs::path& path) const {
  auto inside = [&](const fs::path& home) -> std::optional<fs::path> {
    fs::path relative = path.lexically_normal().lexically_relative(home.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    if (relative == ".") return fs::path();
    return relative.has_filename() ? relative : relative.parent_path();
  };
  if (auto relative = inside(home_)) return relative;
  std::error_code ec;
  const fs::path resolved = fs::canonical(home_, ec);
  if (ec) return std::nullopt;
  return inside(resolved);
}

}  // namespace orvane::platform
