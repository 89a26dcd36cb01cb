#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emulator/machine_file.h"
#include "platform/emulator/machine_store.h"
#include "platform/platform.h"
#include "platform/smc_client.h"

namespace orvane::platform {

// Answers SMC records like the AppleSMC kernel service, from an EmulatedMachine.
//
// The machine is loaded when a connection is opened, and lives in a MachineStore: the
// processes sharing a machine file see one machine, as all processes on a Mac see one SMC.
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
  int answer(const SMCCallRecord& in, SMCCallRecord& out);

  Options options_;
  mutable std::mutex mu_;
  MachineStore store_;  // under mu_
  ReadHook onRead_;
  MergeOwned mergeOwned_;
  std::uint64_t calls_ = 0;
};

}  // namespace orvane::platform
