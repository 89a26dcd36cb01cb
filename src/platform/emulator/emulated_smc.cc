// The emulated AppleSMC: answers the kernel's 80-byte records from the machine its store
// holds.
#include "platform/emulator/emulated_smc.h"

#include <algorithm>
#include <utility>

namespace orvane::platform {
namespace {

// Kernel return codes and SMC result bytes the emulator answers with.
constexpr int ioReturnSuccess = 0;
constexpr int ioReturnError = static_cast<int>(0xE00002BC);
constexpr int ioReturnNotPrivileged = static_cast<int>(0xE00002C1);
constexpr int ioReturnBadArgument = static_cast<int>(0xE00002C2);
constexpr std::uint8_t smcKeyNotFound = 0x84;
constexpr std::uint8_t smcNotWritable = 0x87;

// Record layout (see SMCCallRecord in the core).
constexpr std::size_t keyOffset = 0;
constexpr std::size_t sizeOffset = 28;
constexpr std::size_t typeOffset = 32;
constexpr std::size_t attributesOffset = 36;
constexpr std::size_t resultOffset = 40;
constexpr std::size_t commandOffset = 42;
constexpr std::size_t indexOffset = 44;
constexpr std::size_t payloadOffset = 48;
constexpr std::size_t payloadSize = 32;

std::uint32_t getU32(const SMCRecordBytes& r, std::size_t at) {
  return std::uint32_t(r[at]) | std::uint32_t(r[at + 1]) << 8 | std::uint32_t(r[at + 2]) << 16 |
         std::uint32_t(r[at + 3]) << 24;
}

void putU32(SMCRecordBytes& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = std::uint8_t(v >> (8 * i));
}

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

class EmulatedSMC::Client final : public SMCUserClient {
 public:
  explicit Client(EmulatedSMC& owner) : owner_(owner) {}
  int call(const SMCRecordBytes& in, SMCRecordBytes& out) override {
    return owner_.answer(in, out);
  }

 private:
  EmulatedSMC& owner_;
};

EmulatedSMC::EmulatedSMC(Options options)
    : options_(options), store_({options.machineFile, options.stateFile, options.system}) {}

EmulatedSMC::EmulatedSMC(EmulatedMachine machine, bool allowWrites)
    : store_(std::move(machine), allowWrites) {}

EmulatedSMC::~EmulatedSMC() = default;

std::unique_ptr<SMCUserClient> EmulatedSMC::open() {
  std::lock_guard lock(mu_);
  if (!store_.load()) {
    if (options_.report) options_.report(store_.lastError());
    return nullptr;
  }
  return std::make_unique<Client>(*this);
}

int EmulatedSMC::answer(const SMCRecordBytes& in, SMCRecordBytes& out) {
  std::lock_guard lock(mu_);
  ++calls_;
  const std::uint8_t command = in[commandOffset];
  const std::string name = unpackName(getU32(in, keyOffset));
  if (command != 6) store_.refresh();  // a write reads the file as it is now anyway
  if (!store_.machine()) return ioReturnError;
  EmulatedMachine& m = *store_.machine();
  out[resultOffset] = 0;
  switch (command) {
    case 9: {  // key information
      EmulatedKey* k = m.find(name);
      if (k && k->failInfo) return ioReturnError;
      putU32(out, keyOffset, getU32(in, keyOffset));
      putU32(out, sizeOffset, k ? std::uint32_t(k->bytes.size()) : 0);
      putU32(out, typeOffset, k ? packName(k->type) : 0);
      out[attributesOffset] = k ? 0xD0 : 0;
      if (!k) out[resultOffset] = smcKeyNotFound;
      return ioReturnSuccess;
    }
    case 5: {  // read bytes
      EmulatedKey* k = m.find(name);
      if (k && k->failRead) return ioReturnError;
      if (!k) {
        out[resultOffset] = smcKeyNotFound;
        return ioReturnSuccess;
      }
      if (onRead_) {
        if (onRead_(m) && store_.writesAllowed() && mergeOwned_) {
          store_.storeChange([&](EmulatedMachine& current) {
            mergeOwned_(m, current);
            return true;
          });
        }
        k = m.find(name);
        if (!k) {
          out[resultOffset] = smcKeyNotFound;
          return ioReturnSuccess;
        }
      }
      std::fill(out.begin() + payloadOffset, out.end(), 0);
      auto n = std::min<std::size_t>({k->bytes.size(), payloadSize, getU32(in, sizeOffset)});
      std::copy_n(k->bytes.begin(), n, out.begin() + payloadOffset);
      return ioReturnSuccess;
    }
    case 6: {  // write bytes
      if (!store_.writesAllowed()) return ioReturnNotPrivileged;
      // Checked and changed on the machine as its file holds it now, so that nothing
      // another process wrote meanwhile is undone.
      const auto size = getU32(in, sizeOffset);
      std::uint8_t result = 0;
      const bool stored = store_.storeChange([&](EmulatedMachine& current) {
        EmulatedKey* k = current.find(name);
        if (!k) {
          result = smcKeyNotFound;
        } else if (k->refuseWrite || size != k->bytes.size() || size > payloadSize) {
          result = smcNotWritable;
        } else {
          std::copy_n(in.begin() + payloadOffset, size, k->bytes.begin());
        }
        return result == 0;
      });
      if (!stored) return ioReturnError;
      out[resultOffset] = result;
      return ioReturnSuccess;
    }
    case 8: {  // key by index
      auto index = getU32(in, indexOffset);
      if (index >= m.keys.size()) return ioReturnBadArgument;
      putU32(out, keyOffset, packName(m.keys[index].key));
      return ioReturnSuccess;
    }
    default:
      return ioReturnBadArgument;
  }
}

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
