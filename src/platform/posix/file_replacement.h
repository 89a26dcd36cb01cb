#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/posix/file_io.h"

namespace orvane::platform {

// Every file that takes the place of another (a calibration, a profile, a recording's
// metadata, discover's output, the emulated SMC's state, the launchd property list, the
// installed executable) is replaced by one operation: the new content goes to a new file
// beside the name, which is flushed to the storage device and renamed over the name, and
// then the folder is flushed. Readers see the old file or the whole new one, and after a
// crash or a power cut the name holds one of them, never an empty or partial file. The
// same on every back end; only the flush itself is each back end's own. The emulated SMC's
// state stands in for registers that a real SMC forgets at power-off: it is replaced the
// same way but not flushed, so readers still never see half of it.

// Who is given what root creates.
struct EntryOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// What a caller decides about the new file.
struct NewFileRules {
  // The permissions it is created with, less the umask, or exactly these with `exactMode`.
  unsigned mode = 0644;
  bool exactMode = false;
  // Who it is given before anything is written to it.
  std::optional<EntryOwner> owner;
  // A fixed name for it, for a caller that holds a lock over the name so that the name is
  // its own: whatever a writer that was killed left there is removed first. Empty: a random
  // name of temporaryNameFor, so that two writers never share one.
  std::string temporaryName;
  // Whether the new file and then the folder are flushed to the storage device; false only
  // for a file that need not outlast a power cut.
  bool flush = true;
};

// Where a replacement stopped, for the caller's message.
enum class ReplaceStep {
  done,
  // The new file could not be made, written, flushed or closed (newFile), or could not take
  // the name (rename): the name holds what it held, and nothing is left beside it.
  newFile,
  rename,
  // The new file has the name, but the folder could not be flushed: after a power cut the
  // name may hold the old file again.
  folderFlush,
};

struct ReplaceResult {
  ReplaceStep step = ReplaceStep::done;
  std::error_code error;
  // The name the new file had before the rename, for messages.
  std::string temporaryName;
  // What a failure of replaceFile or replaceWithCopy was about, for messages: the folder
  // that could not be opened or flushed, the copy's source that could not be read, or else
  // the name being replaced.
  std::filesystem::path path;
  bool ok() const { return step == ReplaceStep::done; }
};

// The system calls of a replacement, one each, so that a test can watch their order and
// make any one of them fail. Each returns the system's error, or none.
class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;
  // `name` made in the folder open at `dirFd` as a new regular file, open for writing, with
  // `mode` less the umask; never through anything standing at the name, a dangling link
  // included (EEXIST).
  virtual std::error_code createNew(int dirFd, const std::string& name, unsigned mode,
                                    FileHandle& file) = 0;
  virtual std::error_code setOwner(FileHandle& file, EntryOwner owner) = 0;
  // The permissions exactly `mode`, whatever the umask.
  virtual std::error_code setMode(FileHandle& file, unsigned mode) = 0;
  // All of `bytes`, at the file's position.
  virtual std::error_code write(FileHandle& file, std::string_view bytes) = 0;
  // What was written to the file or folder open at `fd`, on the storage device.
  virtual std::error_code flush(int fd) = 0;
  // Closes `file`; it is closed also when an error (one a write left behind) is returned.
  virtual std::error_code close(FileHandle& file) = 0;
  virtual std::error_code rename(int dirFd, const std::string& from, const std::string& to) = 0;
  virtual std::error_code remove(int dirFd, const std::string& name) = 0;
};

// The real calls: POSIX, with flushToStorage. Shared and stateless.
FileSystemCalls& systemFileCalls();

// Flushes what was written to the file or folder open at `fd` to the storage device: fsync,
// and on macOS fcntl(F_FULLFSYNC), which also empties the drive's own cache, falling back
// to fsync where the file system refuses it. 0, or the errno value of the failure.
// Supplied by each back end.
int flushToStorage(int fd);

// Produces the new file's content by calls of `write`, each of which returns its error;
// returns the first error met, its own (a source that cannot be read) or a write's.
using ContentWriter =
    std::function<std::error_code(const std::function<std::error_code(std::string_view)>& write)>;

// Replaces the entry `name` of the folder open at `dirFd` (a single name: no "/") with a
// new file holding `bytes`, or what `content` writes. A link at the name is replaced, never
// followed. Giving the new file its owner and exact mode is best effort: on a file system
// without owners or modes it stays usable anyway. Any failure before the rename leaves the
// name as it was and removes the new file.
ReplaceResult replaceFileAt(int dirFd, const std::string& name, std::string_view bytes,
                            const NewFileRules& rules = {},
                            FileSystemCalls& calls = systemFileCalls());
ReplaceResult replaceFileAt(int dirFd, const std::string& name, const ContentWriter& content,
                            const NewFileRules& rules = {},
                            FileSystemCalls& calls = systemFileCalls());

// The same for the file at `path`, its folder reached as the path says, links followed.
ReplaceResult replaceFile(const std::filesystem::path& path, std::string_view bytes,
                          const NewFileRules& rules = {},
                          FileSystemCalls& calls = systemFileCalls());

// `target` replaced by a copy of the regular file `source` (a link to one followed) with
// the source's permissions less write for group and others and less the set-id and sticky
// bits, whatever the umask: the copy is an executable that root runs (the installed
// daemon), which no one else may rewrite. A copy of `target` onto itself keeps it.
// The stop signals are held off the calling thread (the main thread of a one-shot command)
// until the copy has the name or is removed: one that comes meanwhile takes its course
// afterwards, and leaves no partial copy beside `target`.
ReplaceResult replaceWithCopy(const std::filesystem::path& source,
                              const std::filesystem::path& target,
                              FileSystemCalls& calls = systemFileCalls());

// An entry that removeLeftoverNewFiles could not remove, and why.
struct LeftoverEntry {
  std::filesystem::path path;
  std::error_code error;
  bool operator==(const LeftoverEntry&) const = default;
};

// Removes what replacements of `target` left in its folder when they were killed before
// their rename (SIGKILL, a power cut): the entries named exactly as temporaryNameFor names
// them for `target` that are regular files owned by root. Every other entry stays, a link
// by such a name included, and no link in the folder is followed (the folder itself is
// reached as its path says). For a folder whose new files of that name only root's own
// replacements make, one at a time. Returns what it could not remove; a folder that cannot
// be listed is one entry, the names' pattern (a missing folder has nothing in it).
std::vector<LeftoverEntry> removeLeftoverNewFiles(const std::filesystem::path& target,
                                                  FileSystemCalls& calls = systemFileCalls());

}  // namespace orvane::platform
