#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/smc_client.h"

namespace orvane::platform {

// One key of an emulated SMC, with the fault switches of the machine file.
struct EmulatedKey {
  std::string key;   // four bytes
  std::string type;  // four bytes, "flt ", "ui8 ", "ioft", ...
  std::vector<std::uint8_t> bytes;
  bool failInfo = false;     // the key-information call fails
  bool failRead = false;     // the read-bytes call fails
  bool refuseWrite = false;  // the write call succeeds with a non-zero result
};

// The value of a "flt " (32-bit float) or "ioft" (16.16 fixed point) key; nullopt for any
// other type or a key too short for it.
std::optional<float> keyFloatValue(const EmulatedKey& key);
// Stores `value` into a "flt " or "ioft" key in that key's encoding; false (and nothing
// changed) for other types. An "ioft" key holds 0 to 65535.99998: values beyond are
// clamped to that range, and a value that is not a number stores 0.
bool setKeyFloatValue(EmulatedKey& key, float value);

// Where the thermal simulation stood when it last advanced the machine; kept in the
// machine file ("simulation") so that the next process carries on from there.
struct SimulationMark {
  // Platform-clock seconds since the Unix epoch. Processes whose clocks differ (a faster
  // clock runs ahead) may share a machine, so a later mark may lie before an earlier one.
  double advancedAt = 0;
  // The host's cumulative CPU time counters at that moment, when they could be read.
  std::optional<std::uint64_t> cpuBusy;
  std::optional<std::uint64_t> cpuTotal;
};

// A whole emulated machine: the model text and its keys in SMC index order.
struct EmulatedMachine {
  std::string model;
  bool simulate = false;
  std::optional<SimulationMark> simulation;
  std::vector<EmulatedKey> keys;
  // "#KEY" was not listed and is answered from the key count; it is not stored back.
  bool keyCountSynthesized = false;

  EmulatedKey* find(std::string_view key);
  const EmulatedKey* find(std::string_view key) const;
};

// Parses a machine file's text. On failure returns nullopt and sets `error` to a short
// description of what is wrong ("keys[3].bytes is not hex").
std::optional<EmulatedMachine> parseMachineFile(const std::string& text, std::string& error);
// The machine file text of `machine` (the inverse of parseMachineFile).
std::string machineFileText(const EmulatedMachine& machine);

// The built-in machine: an Apple Silicon laptop with two fans, "Ftst", lower-case mode
// keys and a realistic set of temperature sensors.
EmulatedMachine defaultMachine();

// Answers SMC records like the AppleSMC kernel service, from an EmulatedMachine.
//
// The machine is loaded when a connection is opened, and the processes sharing a machine
// file see one machine, as all processes on a Mac see one SMC:
// - before answering, the emulator picks up the file anew when it changed since its last
//   look: every store counts itself in the lock file, which each emulator keeps mapped, so
//   the look costs no system call; the file's device, inode, size and change times tell
//   the rest (every store replaces the file). A file edited by hand while a lock file
//   exists is seen by the next process, or with the next store;
// - a write reads the file as it is now, changes only the key written and stores it
//   atomically, all under an exclusive lock of a lock file beside it ("<file>.lock"), so
//   concurrent writers never undo each other and the file is whole at every moment.
// Writes are refused for a process that is not root (a failed call, as on a Mac).
//
// `onRead`, when set, runs before every answered read-bytes command (the thermal
// simulation hooks in there); when it returns true, `mergeOwned` copies what the hook owns
// from the machine in memory into the machine as the file holds it now, under the same
// lock, and that is stored (where this process may write). Whatever the hook does not own
// (targets and modes written by other processes) stays as the file has it.
// The state file of the built-in machine is written readable for everyone (0644, in a
// directory of 0755) whatever the umask, since other users read what root stored.
//
// Thread-safe: connections of one service share the machine under a mutex.
class EmulatedSMC final : public SMCService {
 public:
  struct Options {
    // Machine file to load and store back to. Empty: the built-in machine, with its state
    // kept in `stateFile` (when set; written only by root).
    std::filesystem::path machineFile;
    std::filesystem::path stateFile;
    // Used for the root check of writes.
    SystemInfo* system = nullptr;
    // Where a machine file that cannot be used is reported (one line); may be null.
    std::function<void(const std::string&)> report;
  };

  explicit EmulatedSMC(Options options);
  // An emulator over an in-memory machine that is never stored anywhere; writes are
  // allowed unless `allowWrites` is false. For tests.
  explicit EmulatedSMC(EmulatedMachine machine, bool allowWrites = true);
  ~EmulatedSMC() override;
  EmulatedSMC(const EmulatedSMC&) = delete;
  EmulatedSMC& operator=(const EmulatedSMC&) = delete;

  std::unique_ptr<SMCUserClient> open() override;

  // The machine as it stands now (a copy). Loads it first if no connection was opened yet.
  EmulatedMachine machine();
  // Replaces the machine (tests).
  void setMachine(EmulatedMachine machine);
  // Called with the machine under the lock before each read-bytes answer; returns whether
  // what it owns should be stored. `mergeOwned(ours, current)` copies that from the machine
  // the hook changed into the machine as the file holds it now; without it (a machine with
  // no file behind it) nothing is stored.
  using ReadHook = std::function<bool(EmulatedMachine&)>;
  using MergeOwned = std::function<void(const EmulatedMachine& ours, EmulatedMachine& current)>;
  void setOnRead(ReadHook hook, MergeOwned mergeOwned = {});
  // Number of records answered so far (all commands).
  std::uint64_t callCount() const;

  // Last problem with the machine or state file, empty when none.
  std::string lastError() const;

 private:
  class Client;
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
  void mapStoreCount();  // under mu_
  bool load();           // under mu_
  // Reads the backing file as it is now (the built-in machine when its state file is
  // missing); false with lastError_ set when it cannot be used.
  bool readBacking(EmulatedMachine& machine, FileStamp& stamp);  // under mu_
  // Loads the backing file again when it changed since the last look; keeps the machine
  // in memory when the file cannot be used.
  void refresh();  // under mu_
  // Applies `change` to the machine as its file holds it now and stores the result, under
  // the file's lock; the machine in memory becomes the result. `change` returns false to
  // store nothing. False when the file could not be locked, read or stored.
  bool storeChange(const std::function<bool(EmulatedMachine&)>& change);  // under mu_
  int answer(const SMCRecordBytes& in, SMCRecordBytes& out);
  bool writesAllowed() const;

  Options options_;
  bool inMemory_ = false;
  bool allowWrites_ = true;
  mutable std::mutex mu_;
  std::optional<EmulatedMachine> machine_;
  FileStamp stamp_;
  // The lock file's first eight bytes count the stores (in this machine's byte order);
  // mapped read-only, they tell without a system call whether anything was stored since
  // the last look. Null until the lock file exists.
  const volatile std::uint64_t* storeCount_ = nullptr;
  std::uint64_t storeCountSeen_ = 0;
  ReadHook onRead_;
  MergeOwned mergeOwned_;
  std::uint64_t calls_ = 0;
  std::string lastError_;
};

}  // namespace orvane::platform
