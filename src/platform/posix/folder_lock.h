#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/posix/file_io.h"

namespace orvane::platform {

// One holder at a time in a folder, for work there that must not run beside another's
// (`install` and `uninstall` in the install folder): an advisory flock(2) lock on the folder
// itself, opened read-only. Nothing is created or written for it, and the kernel drops it
// when its holder ends however it ends (SIGKILL included), so a killed holder never keeps
// the next one out. The same on every back end.
//
// While the folder does not exist, the lock is on the nearest folder above it that does,
// and on every folder below that the holder then reaches or makes: a missing folder on the
// way is made only under the lock of the one above it. So a holder that found no folder
// keeps it missing until it ends, and one that makes it keeps the others out until then.
//
// Holders are open file descriptions: two locks exclude each other within one process (two
// threads) as between processes. The descriptors are closed on exec: a child process, and
// a daemon it starts, never holds the lock.
class FolderLock {
 public:
  // Waits until `folder` is this holder's (links on the way followed, as the path says).
  // With `make`, the missing folders of its path are made on the way down, each 0755
  // whatever the umask (writable by its maker alone); one that cannot be made ends the way
  // there, as does one that cannot be opened. A folder that exists keeps its mode.
  // A wait that a signal interrupts waits again; a stop signal's default action ends the
  // process, and with it the wait. Never fails: where the file system refuses the lock
  // (no locks there, ENOLCK), that folder goes unlocked and the holder works as a lone one
  // would, since guarding nobody is better than refusing work that would succeed.
  // When another holder has the folder, `onWait` runs once, on the calling thread, before
  // the wait begins; it is not run when the folder is free.
  FolderLock(const std::filesystem::path& folder, bool make, std::function<void()> onWait = {});
  // Releases every lock it holds.
  ~FolderLock() = default;
  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  void waitForLock(const FileHandle& folder);

  std::function<void()> onWait_;
  std::vector<FileHandle> held_;
};

}  // namespace orvane::platform
