#include "platform/posix/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// The folder `name` in the one open at `dirFd`; `error` is errno when it cannot be opened.
FileHandle openFolderAt(int dirFd, const std::string& name, int& error) {
  FileHandle folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  error = folder.isOpen() ? 0 : errno;
  return folder;
}

void waitForLock(const FileHandle& folder) {
  while (::flock(folder.fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder, bool make) {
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
      ::mkdirat(current.fd(), name.c_str(), 0777);
      next = openFolderAt(current.fd(), name, error);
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
