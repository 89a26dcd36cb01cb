// The emulated machine's backing file: read, watched for other processes' stores, and
// changed under the lock file beside it.
#include "platform/emulator/machine_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/posix/file_io.h"
#include "platform/posix/file_replacement.h"

namespace orvane::platform {
namespace {

constexpr const char* tooLarge = "larger than 64 MiB";

// Reads to the end, at most `limit` bytes.
bool readAll(int fd, std::string& text, std::string& error, std::size_t limit) {
  text.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (text.size() + std::size_t(n) > limit) {
      error = tooLarge;
      return false;
    }
    text.append(buffer, std::size_t(n));
  }
}

// Replaces `path` with `text` through a new file beside it ("<path>.tmp"), flushing
// neither. Called under the file's lock, so that one temporary name is ours; one left
// behind by a writer that was killed is replaced. With `everyoneReads` the file is 0644
// whatever the umask.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                         bool everyoneReads, FileSystemCalls& calls, std::string& error) {
  NewFileRules rules;
  rules.exactMode = everyoneReads;
  rules.temporaryName = path.filename().string() + ".tmp";
  rules.flush = false;
  const ReplaceResult result = replaceFile(path, text, rules, calls);
  if (!result.ok()) error = result.error.message();
  return result.ok();
}

// The modification and status-change times of `st` in nanoseconds, under the field names
// of POSIX (Linux) or of macOS, whichever the system's stat has.
template <typename Stat>
std::pair<std::int64_t, std::int64_t> changeTimes(const Stat& st) {
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  if constexpr (requires { st.st_mtim; })
    return {ns(st.st_mtim), ns(st.st_ctim)};
  else
    return {ns(st.st_mtimespec), ns(st.st_ctimespec)};
}

// What identifies one stored version of a file: every store renames a new file into place.
template <typename Stamp>
Stamp stampOf(const struct stat& st) {
  const auto [modified, changed] = changeTimes(st);
  return Stamp{true,
               std::uint64_t(st.st_dev),
               std::uint64_t(st.st_ino),
               std::uint64_t(st.st_size),
               modified,
               changed};
}

// Creates `dir` and its missing parents as 0755 whatever the umask, so that other users
// can reach the state file inside.
void createReadableDirectories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) ::chmod(it->c_str(), 0755);
  }
}

}  // namespace

MachineStore::MachineStore(Options options) : options_(std::move(options)) {}

MachineStore::MachineStore(EmulatedMachine machine, bool allowWrites)
    : inMemory_(true), allowWrites_(allowWrites) {
  replace(std::move(machine));
}

void MachineStore::replace(EmulatedMachine machine) {
  synthesizeKeyCount(machine);
  machine_ = std::move(machine);
}

const std::filesystem::path& MachineStore::backingFile() const {
  return options_.machineFile.empty() ? options_.stateFile : options_.machineFile;
}

bool MachineStore::readBacking(EmulatedMachine& machine, FileStamp& stamp) {
  const bool stateFile = options_.machineFile.empty();
  const std::filesystem::path& path = backingFile();
  const std::string what = stateFile ? "state file" : "machine file";
  const bool root = options_.system && options_.system->effectiveUid() == 0;
  // Root never follows a link to the state file. Opening never blocks (a FIFO would).
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (stateFile && root ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (stateFile && error == ENOENT) {  // nothing stored yet: the built-in machine
      machine = defaultMachine();
      stamp = FileStamp{};
      return true;
    }
    lastError_ = stateFile && error == ELOOP
                     ? "refusing state file '" + path.string() +
                           "': it is a link, not a regular file or not owned by root"
                     : "cannot read " + what + " '" + path.string() + "': " + std::strerror(error);
    return false;
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    lastError_ = "cannot read " + what + " '" + path.string() + "': " + std::strerror(errno);
    return false;
  }
  if (stateFile && root && (!S_ISREG(st.st_mode) || st.st_uid != 0)) {
    lastError_ = "refusing state file '" + path.string() +
                 "': it is a link, not a regular file or not owned by root";
    return false;
  }
  // Only a regular file of a bounded size is read: never a FIFO, a device or /dev/zero.
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > machineFileLimit) {
    lastError_ = "cannot read " + what + " '" + path.string() +
                 "': " + (S_ISREG(st.st_mode) ? tooLarge : "not a regular file");
    return false;
  }
  std::string text, error;
  if (!readAll(fd, text, error, machineFileLimit)) {
    lastError_ = "cannot read " + what + " '" + path.string() + "': " + error;
    return false;
  }
  auto m = parseMachineFile(text, error);
  if (!m) {
    lastError_ = "'" + path.string() + "' is not a valid machine file: " + error;
    return false;
  }
  synthesizeKeyCount(*m);
  machine = std::move(*m);
  stamp = stampOf<FileStamp>(st);
  return true;
}

MachineStore::~MachineStore() {
  if (storeCount_) ::munmap(const_cast<std::uint64_t*>(storeCount_), sizeof(std::uint64_t));
}

std::filesystem::path MachineStore::lockPath() const {
  auto path = backingFile();
  path += ".lock";
  return path;
}

void MachineStore::mapStoreCount() {
  if (storeCount_ || inMemory_ || backingFile().empty()) return;
  const int fd = ::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  FileHandle file(fd);  // the mapping outlives the descriptor
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(sizeof(std::uint64_t)))
    return;
  void* at = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd, 0);
  if (at != MAP_FAILED) storeCount_ = static_cast<const volatile std::uint64_t*>(at);
}

bool MachineStore::load() {
  if (inMemory_) return true;
  if (backingFile().empty()) {
    if (!machine_) machine_ = defaultMachine();
    return true;
  }
  mapStoreCount();
  const std::uint64_t count = storeCount_ ? *storeCount_ : 0;  // taken before the file is read
  EmulatedMachine m;
  FileStamp stamp;
  if (!readBacking(m, stamp)) return false;
  machine_ = std::move(m);
  stamp_ = stamp;
  storeCountSeen_ = count;
  return true;
}

void MachineStore::refresh() {
  if (inMemory_ || !machine_ || backingFile().empty()) return;
  // An unchanged count of stores: nothing was stored since the last look, and no system
  // call was needed to tell.
  if (storeCount_ && *storeCount_ == storeCountSeen_) return;
  struct stat st {};
  FileStamp now;
  if (::stat(backingFile().c_str(), &st) == 0) now = stampOf<FileStamp>(st);
  if (!storeCount_) {
    if (now == stamp_) return;
    mapStoreCount();  // the file changed: a store may have made the lock file
  }
  const std::uint64_t count = storeCount_ ? *storeCount_ : 0;  // taken before the file is read
  if (now != stamp_) {
    EmulatedMachine m;
    FileStamp stamp;
    if (!readBacking(m, stamp)) return;  // answer from what we have; lastError_ says why
    machine_ = std::move(m);
    stamp_ = stamp;
  }
  storeCountSeen_ = count;
}

bool MachineStore::writesAllowed() const {
  if (inMemory_) return allowWrites_;
  return options_.system && options_.system->effectiveUid() == 0;
}

bool MachineStore::storeChange(const std::function<bool(EmulatedMachine&)>& change) {
  const std::filesystem::path& target = backingFile();
  if (inMemory_ || target.empty()) {
    if (machine_) change(*machine_);
    return true;
  }
  const bool stateFile = options_.machineFile.empty();
  if (stateFile) createReadableDirectories(target.parent_path());
  // Never through a link, never blocking on anything but a regular file.
  FileHandle lockFile(
      ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat lockStat {};
  if (!lockFile.isOpen() || ::fstat(lockFile.fd(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) {
    lastError_ = "cannot lock '" + target.string() + "': " +
                 (lockFile.isOpen() ? std::string("not a regular file") : std::strerror(errno));
    return false;
  }
  if (stateFile) ::fchmod(lockFile.fd(), 0644);  // other users read the count of stores
  while (::flock(lockFile.fd(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    lastError_ = "cannot lock '" + target.string() + "': " + std::strerror(errno);
    return false;
  }
  // The lock goes with the descriptor, also when this process dies holding it.
  EmulatedMachine current;
  FileStamp stamp;
  if (!readBacking(current, stamp)) return false;
  if (change(current)) {
    std::string error;
    FileSystemCalls& calls = options_.files ? *options_.files : systemFileCalls();
    if (!writeFileAtomically(target, machineFileText(current), stateFile, calls, error)) {
      lastError_ = "cannot store '" + target.string() + "': " + error;
      return false;
    }
    struct stat st {};
    stamp = FileStamp{};
    if (::stat(target.c_str(), &st) == 0) stamp = stampOf<FileStamp>(st);
    // Counted after the new file is in place, so that a reader who sees the count sees
    // the file. A writer killed right here leaves its store to be seen with the next one.
    std::uint64_t count = 0;
    if (::pread(lockFile.fd(), &count, sizeof count, 0) != ssize_t(sizeof count)) count = 0;
    ++count;
    if (::pwrite(lockFile.fd(), &count, sizeof count, 0) == ssize_t(sizeof count)) {
      mapStoreCount();
      storeCountSeen_ = count;
    }
  } else if (storeCount_) {
    storeCountSeen_ = *storeCount_;  // nobody stores while we hold the lock
  }
  machine_ = std::move(current);
  stamp_ = stamp;
  return true;
}

}  // namespace orvane::platform
