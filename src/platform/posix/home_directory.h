#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/file_io.h"
#include "platform/posix/file_replacement.h"

namespace orvane::platform {

// `sudo` keeps the user's HOME, so root works in folders that the user controls. When the
// process runs as root and the home directory belongs to another user, or others than its
// owner may write to it (a root-owned sticky folder such as /tmp), every folder below the
// home is reached from it one name at a time without following a link, and the operation
// works in the last folder through its descriptor. Whatever root creates there is given to
// the home's owner and group when that owner is not root, and root appends only to a file
// with one link that the home's owner owns. Root never creates a missing home. Everyone
// else's runs follow links as they stand: a user's links are theirs to make. The same on
// every back end.

// A symbolic link, or an entry of another kind, where a walk from root's side needed a
// folder. `code()` is ELOOP for a link and ENOTDIR for anything else.
class NotAFolderError : public std::filesystem::filesystem_error {
 public:
  NotAFolderError(const std::filesystem::path& path, bool isLink);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An open folder and the operations in it. Names are single entries of the folder (no "/",
// not "." or ".."); a walk takes a relative path of such names. A link at the last name
// of a file operation is never followed, except by `readFile` outside root's walk. Not
// thread-safe to share while `list` runs; cheap to move.
class Folder {
 public:
  Folder() = default;

  // The folder at `path`, links followed; `make` creates it and missing parents first, and
  // its path is spelled with every "." and ".." resolved as the system resolves them (a ".."
  // after a link leads to the parent of the link's target). With `runsAsRoot`, the folders
  // it creates, and whatever is created in the folder later, belong to the owner of the
  // nearest existing folder above `path` when that owner is not root.
  // Throw std::filesystem::filesystem_error.
  static Folder open(const std::filesystem::path& path);
  static Folder make(const std::filesystem::path& path, bool runsAsRoot = false);

  // The folder's path as it was reached, for messages.
  const std::filesystem::path& path() const { return path_; }

  // The folder at `relative` below this one. Throws NotAFolderError for a link or another
  // kind of entry on the way (when links are not followed), and
  // std::filesystem::filesystem_error otherwise (ENOENT for a missing one).
  Folder openFolder(const std::filesystem::path& relative) const;
  // The same, creating every missing folder on the way.
  Folder makeFolders(const std::filesystem::path& relative) const;
  // A new folder `name`; none when anything stands at that name already. Throws
  // std::filesystem::filesystem_error for any other failure.
  std::optional<Folder> makeNewFolder(const std::string& name) const;

  // A new regular file `name`, open for writing. Throws std::filesystem::filesystem_error
  // (EEXIST when anything, a dangling link included, stands at the name).
  FileHandle createNewFile(const std::string& name, unsigned mode = 0644) const;
  // Removes whatever file stands at `name` (a link goes itself), then creates it new.
  FileHandle createReplacing(const std::string& name, unsigned mode = 0644) const;
  // `name` opened for appending, created when missing. Anything there but a regular file
  // is refused, and opening never blocks; in root's walk of a home, so is a file with more
  // than one link or of another owner than the home's. An empty handle (errno set) on
  // failure.
  FileHandle openForAppend(const std::string& name, unsigned mode = 0644) const;
  // The content of the regular file `name`; none when it is anything else, cannot be read
  // or holds more than `limit` bytes. Opening never blocks.
  std::optional<std::string> readFile(const std::string& name, std::size_t limit = std::size_t(1)
                                                                                   << 20) const;
  // Replaces `name` with `bytes` as replaceFileAt does: a new file beside it, flushed and
  // renamed over it, the folder flushed. The new file goes to `rules.owner`, or else to
  // whom the folder gives what it creates. Throws std::filesystem::filesystem_error; any
  // earlier file stays whole when the new one did not take the name.
  void writeAtomically(const std::string& name, std::string_view bytes,
                       NewFileRules rules = {}) const;

  // True when any entry stands at `name`, a dangling link included.
  bool exists(const std::string& name) const;
  // Removes the entry `name`: a file, a link (never what it points to) or an empty folder.
  // The system's reason when it fails.
  std::error_code remove(const std::string& name) const;
  // Removes `name` and, when it is a folder, everything in it, never following a link and
  // holding one folder open at a time, however deep the tree. Goes on past failures; the
  // first one's reason.
  std::error_code removeTree(const std::string& name) const;
  // The names in the folder, hidden ones included; none when the listing fails.
  std::optional<std::vector<std::string>> list() const;

  // The open folder's descriptor, for work in it that these operations do not cover;
  // valid while the folder lives.
  int descriptor() const { return fd_.fd(); }

 private:
  friend class HomeDirectory;
  Folder(FileHandle fd, std::filesystem::path path, std::optional<EntryOwner> owner,
         bool followLinks);
  Folder walk(const std::filesystem::path& relative, bool create) const;
  void giveAway(int fd) const;
  bool followsLinks() const { return followLinks_; }

  FileHandle fd_;
  std::filesystem::path path_;
  // Set where root works in a folder that someone else controls: what is created goes to
  // this owner (nothing is given away when it is root), and a file appended to must have
  // one link and this owner.
  std::optional<EntryOwner> owner_;
  // False on root's walk in a home: a link is never followed.
  bool followLinks_ = true;
};

// The home directory of the user that `SystemInfo` reports, as the start of every walk to
// an entry below it. Its own path is taken as given, links and all.
class HomeDirectory {
 public:
  explicit HomeDirectory(SystemInfo& system);
  // `home` for a process that runs as root or not.
  HomeDirectory(std::filesystem::path home, bool runsAsRoot);

  const std::filesystem::path& path() const { return home_; }

  // The folder at `relative` below the home ("" for the home itself), as Folder's walks
  // say; `makeFolders` creates what is missing on the way, the home itself too but in
  // root's runs, which refuse a missing home with an error naming it.
  Folder openFolder(const std::filesystem::path& relative) const;
  Folder makeFolders(const std::filesystem::path& relative) const;
  // The folder at `relative`, or none when it cannot be reached for any reason: for reads
  // that take such a folder as absent.
  std::optional<Folder> findFolder(const std::filesystem::path& relative) const;
  // Walks to `relative` without creating anything and throws as `openFolder` does, but a
  // missing folder on the way is no failure: for refusing an operation before it starts.
  // With `toCreate`, a missing home in root's runs is one, as for `makeFolders`.
  void checkFolders(const std::filesystem::path& relative, bool toCreate = false) const;
  // `path` relative to the home when it lies below it ("" for the home itself), spelled
  // from the home's path as given or from its resolved form; none otherwise.
  std::optional<std::filesystem::path> below(const std::filesystem::path& path) const;

 private:
  Folder start(bool create) const;

  std::filesystem::path home_;
  bool root_;
};

}  // namespace orvane::platform
