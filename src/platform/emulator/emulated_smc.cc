// The emulated AppleSMC: answers the kernel's 80-byte records from the machine its store
// holds.
#include "platform/emulator/emulated_smc.h"

#include <algorithm>
#include <span>
#include <utility>

namespace orvane::platform {
namespace {

// Kernel return codes and SMC result bytes the emulator answers with.
constexpr int ioReturnSuccess = 0;
// Each literal exceeds INT_MAX, so the cast gives a negative int. Any non-zero return is a failed
// call.
constexpr int ioReturnError = static_cast<int>(0xE00002BC);
constexpr int ioReturnNotPrivileged = static_cast<int>(0xE00002C1);
constexpr int ioReturnBadArgument = static_cast<int>(0xE00002C2);
constexpr std::uint8_t smcKeyNotFound = 0x84;
constexpr std::uint8_t smcNotWritable = 0x87;

// Packs up to four characters with the first in the top byte. Shorter names are padded with zero
// bytes, so "ab" gives 0x61620000, and characters past the fourth are dropped.
std::uint32_t packName(std::string_view s) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) code = code << 8 | std::uint8_t(i < s.size() ? s[i] : 0);
  return code;
}

std::string unpackName(std::uint32_t code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(code >> (24 - 8 * i));
  return s;
}

}  // namespace

// A client holds only a reference to its service, so the EmulatedSMC must outlive every client it
// opened.
class EmulatedSMC::Client final : public SMCUserClient {
 public:
  explicit Client(EmulatedSMC& owner) : owner_(owner) {}
  int call(const SMCRecordBytes& in, SMCRecordBytes& out) override {
    // The fields an answer does not set keep what `out` held.
    SMCCallRecord response{out};
    const int rc = owner_.answer(SMCCallRecord{in}, response);
    out = response.bytes;
    return rc;
  }

 private:
  EmulatedSMC& owner_;
};

EmulatedSMC::EmulatedSMC(Options options)
    : options_(options), store_({options.machineFile, options.stateFile, options.system}) {}

EmulatedSMC::EmulatedSMC(EmulatedMachine machine, bool allowWrites)
    : store_(std::move(machine), allowWrites) {}

EmulatedSMC::~EmulatedSMC() = default;

// Loads the machine under the lock. On failure, the store's error goes to the reporter when one is
// set, and no client is returned.
std::unique_ptr<SMCUserClient> EmulatedSMC::open() {
  std::lock_guard lock(mu_);
  if (!store_.load()) {
    if (options_.report) options_.report(store_.lastError());
    return nullptr;
  }
  return std::make_unique<Client>(*this);
}

int EmulatedSMC::answer(const SMCCallRecord& in, SMCCallRecord& out) {
  std::lock_guard lock(mu_);
  // Counted before any check, so failed and rejected records also add to callCount.
  ++calls_;
  const std::uint8_t command = in.command();
  const std::string name = unpackName(in.key());
  // A write reads the file as it is now anyway.
  if (command != SMCCallRecord::writeBytes) store_.refresh();
  if (!store_.machine()) return ioReturnError;
  EmulatedMachine& m = *store_.machine();
  out.setResult(0);
  switch (command) {
    case SMCCallRecord::readKeyInfo: {
      // A failInfo key fails the call. An unknown key is still answered, with size, type and
      // attributes 0 and a key-not-found result.
      EmulatedKey* k = m.find(name);
      if (k && k->failInfo) return ioReturnError;
      out.setKey(in.key());
      out.setValueSize(k ? std::uint32_t(k->bytes.size()) : 0);
      out.setValueType(k ? packName(k->type) : 0);
      out.setValueAttributes(k ? 0xD0 : 0);
      if (!k) out.setResult(smcKeyNotFound);
      return ioReturnSuccess;
    }
    case SMCCallRecord::readBytes: {
      EmulatedKey* k = m.find(name);
      if (k && k->failRead) return ioReturnError;
      if (!k) {
        out.setResult(smcKeyNotFound);
        return ioReturnSuccess;
      }
      if (onRead_) {
        // Storing needs all three: the hook asking for it, a process allowed to write, and a merge
        // function. Without a merge, the hook's changes stay in memory only.
        if (onRead_(m) && store_.writesAllowed() && mergeOwned_) {
          store_.storeChange([&](EmulatedMachine& current) {
            mergeOwned_(m, current);
            return true;
          });
        }
        // The hook may change the key list and move the vector's storage, so the pointer found
        // before the hook ran is looked up again.
        k = m.find(name);
        if (!k) {
          out.setResult(smcKeyNotFound);
          return ioReturnSuccess;
        }
      }
      // Takes the smallest of the key's size, the record's payload size and the size asked for.
      // For example, an eight-byte ioft key read with size 4 returns its first four bytes.
      const auto n =
          std::min<std::size_t>({k->bytes.size(), SMCCallRecord::payloadSize, in.valueSize()});
      out.setPayload(std::span(k->bytes).first(n));
      return ioReturnSuccess;
    }
    case SMCCallRecord::writeBytes: {
      // Refused before storeChange runs, so a non-root write leaves the file as it was.
      if (!store_.writesAllowed()) return ioReturnNotPrivileged;
      // Checked and changed on the machine as its file holds it now, so that nothing
      // another process wrote meanwhile is undone.
      const auto size = in.valueSize();
      std::uint8_t result = 0;
      const bool stored = store_.storeChange([&](EmulatedMachine& current) {
        EmulatedKey* k = current.find(name);
        if (!k) {
          result = smcKeyNotFound;
        } else if (k->refuseWrite || size != k->bytes.size() || size > SMCCallRecord::payloadSize) {
          result = smcNotWritable;
        } else {
          std::copy_n(in.payload().begin(), size, k->bytes.begin());
        }
        return result == 0;
      });
      // A refused key still gets a successful call carrying its result byte; only a failed store
      // fails the call.
      if (!stored) return ioReturnError;
      out.setResult(result);
      return ioReturnSuccess;
    }
    case SMCCallRecord::keyByIndex: {
      const auto index = in.keyIndex();
      // Indices count from 0 over the key list as stored. Any index at or past its size fails the
      // call.
      if (index >= m.keys.size()) return ioReturnBadArgument;
      out.setKey(packName(m.keys[index].key));
      return ioReturnSuccess;
    }
    default:
      return ioReturnBadArgument;
  }
}

// Unlike open, a failed load here reports nothing and yields an empty machine.
EmulatedMachine EmulatedSMC::machine() {
  std::lock_guard lock(mu_);
  if (!store_.machine()) {
    store_.load();
  } else {
    store_.refresh();
  }
  return store_.machine() ? *store_.machine() : EmulatedMachine{};
}

void EmulatedSMC::setMachine(EmulatedMachine machine) {
  std::lock_guard lock(mu_);
  store_.replace(std::move(machine));
}

void EmulatedSMC::setOnRead(ReadHook hook, MergeOwned mergeOwned) {
  std::lock_guard lock(mu_);
  onRead_ = std::move(hook);
  mergeOwned_ = std::move(mergeOwned);
}

std::uint64_t EmulatedSMC::callCount() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string EmulatedSMC::lastError() const {
  std::lock_guard lock(mu_);
  return store_.lastError();
}

}  // namespace orvane::platform
