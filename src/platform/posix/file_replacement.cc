#include "platform/posix/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/home_directory.h"
#include "platform/posix/stop_signals.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::error_code systemError(int error) {
  return std::error_code(error != 0 ? error : EIO, std::generic_category());
}

std::error_code lastError() { return systemError(errno); }

class PosixFileSystemCalls final : public FileSystemCalls {
 public:
  std::error_code createNew(int dirFd, const std::string& name, unsigned mode,
                            FileHandle& file) override {
    file = createNewFileAt(dirFd, name, mode);
    return file.isOpen() ? std::error_code() : lastError();
  }
  std::error_code setOwner(FileHandle& file, EntryOwner owner) override {
    return ::fchown(file.fd(), uid_t(owner.uid), gid_t(owner.gid)) == 0 ? std::error_code()
                                                                        : lastError();
  }
  std::error_code setMode(FileHandle& file, unsigned mode) override {
    return ::fchmod(file.fd(), mode_t(mode)) == 0 ? std::error_code() : lastError();
  }
  std::error_code write(FileHandle& file, std::string_view bytes) override {
    errno = 0;
    return file.writeAll(bytes) ? std::error_code() : lastError();
  }
  std::error_code flush(int fd) override {
    const int error = flushToStorage(fd);
    // A file system that cannot flush a file or a folder at all holds nothing back that a
    // flush would write; refusing every replacement there would save nothing.
    if (error == 0 || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP) return {};
    return systemError(error);
  }
  std::error_code close(FileHandle& file) override {
    // The descriptor is gone after close(2) whatever it returns.
    return ::close(file.release()) == 0 ? std::error_code() : lastError();
  }
  std::error_code rename(int dirFd, const std::string& from, const std::string& to) override {
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? std::error_code()
                                                                   : lastError();
  }
  std::error_code remove(int dirFd, const std::string& name) override {
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? std::error_code() : lastError();
  }
};

}  // namespace

FileSystemCalls& systemFileCalls() {
  static PosixFileSystemCalls calls;
  return calls;
}

ReplaceResult replaceFileAt(int dirFd, const std::string& name, const ContentWriter& content,
                            const NewFileRules& rules, FileSystemCalls& calls) {
  ReplaceResult result;
  result.temporaryName = rules.temporaryName.empty() ? temporaryNameFor(name) : rules.temporaryName;
  const std::string& temporary = result.temporaryName;
  if (!rules.temporaryName.empty()) calls.remove(dirFd, temporary);
  auto stop = [&](ReplaceStep step, std::error_code error) {
    result.step = step;
    result.error = error;
    return result;
  };

  FileHandle file;
  if (auto error = calls.createNew(dirFd, temporary, rules.mode, file))
    return stop(ReplaceStep::newFile, error);
  if (rules.owner) calls.setOwner(file, *rules.owner);
  if (rules.exactMode) calls.setMode(file, rules.mode);
  std::error_code error = content([&](std::string_view bytes) { return calls.write(file, bytes); });
  // Flushed before it takes the name: a rename that reaches the disk before the data would
  // leave the name on an empty file after a power cut.
  if (!error && rules.flush) error = calls.flush(file.fd());
  if (!error) error = calls.close(file);
  ReplaceStep failed = ReplaceStep::newFile;
  if (!error) {
    error = calls.rename(dirFd, temporary, name);
    failed = ReplaceStep::rename;
  }
  if (error) {
    if (file.isOpen()) calls.close(file);
    calls.remove(dirFd, temporary);
    return stop(failed, error);
  }
  // The rename itself is an entry of the folder: it lasts once the folder is on the disk.
  if (rules.flush) {
    if (auto flushed = calls.flush(dirFd)) return stop(ReplaceStep::folderFlush, flushed);
  }
  return result;
}

ReplaceResult replaceFileAt(int dirFd, const std::string& name, std::string_view bytes,
                            const NewFileRules& rules, FileSystemCalls& calls) {
  return replaceFileAt(
      dirFd, name, [bytes](const auto& write) { return write(bytes); }, rules, calls);
}

namespace {

// The folder of `path`, links followed, for a replacement in it.
FileHandle openFolderOf(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return FileHandle(::open(folder.empty() ? "." : folder.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
}

fs::path folderOf(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

ReplaceResult failedToStart(std::error_code error, const fs::path& about) {
  return ReplaceResult{ReplaceStep::newFile, error, {}, about};
}

// `result` of a replacement of `target`, saying what a failure was about.
ReplaceResult about(ReplaceResult result, const fs::path& target) {
  if (!result.ok())
    result.path = result.step == ReplaceStep::folderFlush ? folderOf(target) : target;
  return result;
}

}  // namespace

ReplaceResult replaceFile(const fs::path& path, std::string_view bytes, const NewFileRules& rules,
                          FileSystemCalls& calls) {
  const FileHandle folder = openFolderOf(path);
  if (!folder.isOpen()) return failedToStart(lastError(), folderOf(path));
  return about(replaceFileAt(folder.fd(), path.filename().string(), bytes, rules, calls), path);
}

ReplaceResult replaceWithCopy(const fs::path& source, const fs::path& target,
                              FileSystemCalls& calls) {
  // Held before the new file is made, released once it has the name or is gone.
  const HeldStopSignals hold;
  const FileHandle from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!from.isOpen() || ::fstat(from.fd(), &st) != 0) return failedToStart(lastError(), source);
  if (!S_ISREG(st.st_mode))
    return failedToStart(std::make_error_code(std::errc::invalid_argument), source);
  const FileHandle folder = openFolderOf(target);
  if (!folder.isOpen()) return failedToStart(lastError(), folderOf(target));
  NewFileRules rules;
  // Only root may rewrite the copy: it is what root runs.
  rules.mode = unsigned(st.st_mode & 0755);
  rules.exactMode = true;
  bool sourceFailed = false;
  const ContentWriter copy = [&](const auto& write) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from.fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sourceFailed = true;
        return lastError();
      }
      if (n == 0) return std::error_code();
      if (auto error = write(std::string_view(buffer, std::size_t(n)))) return error;
    }
  };
  ReplaceResult result =
      about(replaceFileAt(folder.fd(), target.filename().string(), copy, rules, calls), target);
  if (sourceFailed) result.path = source;
  return result;
}

std::vector<LeftoverEntry> removeLeftoverNewFiles(const fs::path& target, FileSystemCalls& calls) {
  const std::string name = target.filename().string();
  auto unlisted = [&](std::error_code error) -> std::vector<LeftoverEntry> {
    // No folder, or a file in its place: nothing can have been left in it.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
      return {};
    return {{target.parent_path() / ("." + name + ".*.tmp"), error}};
  };
  Folder folder;
  try {
    folder = Folder::open(target.parent_path().empty() ? "." : target.parent_path());
  } catch (const fs::filesystem_error& e) {
    return unlisted(e.code());
  }
  const auto names = folder.list();
  if (!names) return unlisted(lastError());
  std::vector<LeftoverEntry> stayed;
  for (const std::string& entry : *names) {
    if (!isTemporaryNameFor(name, entry)) continue;
    struct stat st {};
    if (::fstatat(folder.descriptor(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != 0)
      continue;
    // Removing the name never follows anything: a link put there since goes itself.
    const std::error_code error = calls.remove(folder.descriptor(), entry);
    if (error && error != std::errc::no_such_file_or_directory)
      stayed.push_back({folder.path() / entry, error});
  }
  return stayed;
}

}  // namespace orvane::platform
