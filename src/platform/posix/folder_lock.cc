#include "platform/posix/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t madeFolderMode = 0755;

// The folder `name` in the one open at `dirFd`; `error` is errno when it cannot be opened.
FileHandle openFolderAt(int dirFd, const std::string& name, int& error) {
  FileHandle folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  error = folder.isOpen() ? 0 : errno;
  return folder;
}

}  // namespace

void FolderLock::waitForLock(const FileHandle& folder) {
  // A look first, so that the holder hears of a wait before it begins.
  if (::flock(folder.fd(), LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK && onWait_) {
    onWait_();
    onWait_ = nullptr;  // once, however many folders are waited for
  }
  while (::flock(folder.fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

FolderLock::FolderLock(const fs::path& folder, bool make, std::function<void()> onWait)
    : onWait_(std::move(onWait)) {
  int error = 0;
  FileHandle current = openFolderAt(AT_FDCWD, folder.is_absolute() ? "/" : ".", error);
  if (!current.isOpen()) return;
  // From the first missing folder down, every folder is locked as it is reached.
  bool locking = false;
  for (const fs::path& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    FileHandle next = openFolderAt(current.fd(), name, error);
    if (!next.isOpen() && error == ENOENT && !locking) {
      // The deepest folder there is: once it is ours, no other holder makes the next one.
      waitForLock(current);
      locking = true;
      next = openFolderAt(current.fd(), name, error);  // made by the holder we waited for
    }
    if (!next.isOpen() && error == ENOENT && make) {
      // Made for its holder alone, whatever the umask, and only then opened to reading by
      // all: what root installs in it is what root runs, so no one else may put or rename
      // an entry there, not even in the moment between the two.
      const bool made = ::mkdirat(current.fd(), name.c_str(), 0700) == 0;
      next = openFolderAt(current.fd(), name, error);
      if (made && next.isOpen()) ::fchmod(next.fd(), madeFolderMode);
    }
    if (!next.isOpen()) break;
    if (locking) {
      waitForLock(next);
      held_.push_back(std::move(current));
    }
    current = std::move(next);
  }
  if (!locking) waitForLock(current);
  held_.push_back(std::move(current));
}

}  // namespace orvane::platform
