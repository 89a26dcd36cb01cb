#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/emulator/machine_file.h"
#include "platform/platform.h"

namespace orvane::platform {

class FileSystemCalls;

// The emulated machine as one file holds it, shared by every process that opens it, as all
// processes on a Mac see one SMC:
// - `refresh` picks up the file anew when it changed since the last look: every store
//   counts itself in the lock file, which each store keeps mapped, so the look costs no
//   system call; the file's device, inode, size and change times tell the rest (every store
//   replaces the file). A file edited by hand while a lock file exists is seen by the next
//   process, or with the next store;
// - `storeChange` reads the file as it is now, applies the change and stores it (a new file
//   renamed over the name), all under an exclusive lock of a lock file beside it
//   ("<file>.lock"), so concurrent writers never undo each other and the file is whole at
//   every moment. The file stands in for the SMC's registers, which a real SMC forgets at
//   power-off: a store is never flushed to the storage device.
// Without a file (in memory, or the built-in machine with no state file) it only holds the
// machine. Not thread-safe: its owner serialises the calls.
class MachineStore {
 public:
  struct Options {
    // Machine file to load and store back to. Empty: the built-in machine, with its state
    // kept in `stateFile` (when set; written only by root, who refuses a state file that is
    // a link or not its own).
    std::filesystem::path machineFile;
    std::filesystem::path stateFile;
    // Used for the root check of writes.
    SystemInfo* system = nullptr;
    // The calls that store the file; null: the system's.
    FileSystemCalls* files = nullptr;
  };

  explicit MachineStore(Options options);
  // An in-memory machine that is never stored anywhere; writes are allowed unless
  // `allowWrites` is false.
  MachineStore(EmulatedMachine machine, bool allowWrites);
  ~MachineStore();
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // Reads the backing file; false with `lastError` set when it cannot be used.
  bool load();
  // Loads the backing file again when it changed since the last look; keeps the machine
  // in memory when the file cannot be used.
  void refresh();
  // Applies `change` to the machine as its file holds it now and stores the result, under
  // the file's lock; the machine in memory becomes the result. `change` returns false to
  // store nothing. False when the file could not be locked, read or stored.
  bool storeChange(const std::function<bool(EmulatedMachine&)>& change);
  // Whether this process may write: root, or an in-memory machine that allows it.
  bool writesAllowed() const;

  // The machine as last loaded or stored; none before the first load.
  std::optional<EmulatedMachine>& machine() { return machine_; }
  // Replaces the machine in memory (tests).
  void replace(EmulatedMachine machine);
  // Last problem with the machine or state file, empty when none.
  const std::string& lastError() const { return lastError_; }

 private:
  // What the backing file looked like when last read or stored; any difference means
  // another process stored it since.
  struct FileStamp {
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  const std::filesystem::path& backingFile() const;
  std::filesystem::path lockPath() const;
  void mapStoreCount();
  // Reads the backing file as it is now (the built-in machine when its state file is
  // missing); false with lastError_ set when it cannot be used.
  bool readBacking(EmulatedMachine& machine, FileStamp& stamp);

  Options options_;
  bool inMemory_ = false;
  bool allowWrites_ = true;
  std::optional<EmulatedMachine> machine_;
  FileStamp stamp_;
  // The lock file's first eight bytes count the stores (in this machine's byte order);
  // mapped read-only, they tell without a system call whether anything was stored since
  // the last look. Null until the lock file exists.
  const volatile std::uint64_t* storeCount_ = nullptr;
  std::uint64_t storeCountSeen_ = 0;
  std::string lastError_;
};

}  // namespace orvane::platform
