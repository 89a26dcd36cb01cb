/*
 * Emulates the SMC user client: each call carries a fixed-size little-endian record, and answer
 * looks the named key up in an EmulatedMachine to fill the reply with the key's size, type or
 * bytes, or with a result byte. The machine comes from a JSON machine or state file, from the
 * built-in default, or from memory. open loads it, and refresh rereads it before a call when a
 * shared store counter or the file's stamp shows a change. Writes go through storeChange, which
 * locks a ".lock" file, rereads, changes, replaces the file and bumps the counter held in the lock
 * file's first eight bytes.
 */
#include "platform/emulated_smc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_replacement.h"

namespace orvane::platform {
namespace {

// Kernel return codes and SMC result bytes the emulator answers with.
constexpr int kIOReturnSuccess = 0;
constexpr int kIOReturnError = static_cast<int>(0xE00002BC);
constexpr int kIOReturnNotPrivileged = static_cast<int>(0xE00002C1);
constexpr int kIOReturnBadArgument = static_cast<int>(0xE00002C2);
constexpr std::uint8_t kSMCKeyNotFound = 0x84;
constexpr std::uint8_t kSMCNotWritable = 0x87;

// Record layout (see SMCCallRecord in the core).
constexpr std::size_t kKeyOffset = 0;
// Byte offsets within an SMCRecordBytes; multi-byte fields are little-endian, as getU32 and putU32
// read and write them.
constexpr std::size_t kSizeOffset = 28;
constexpr std::size_t kTypeOffset = 32;
constexpr std::size_t kAttributesOffset = 36;
constexpr std::size_t kResultOffset = 40;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kIndexOffset = 44;
constexpr std::size_t kPayloadOffset = 48;
constexpr std::size_t kPayloadSize = 32;

std::uint32_t getU32(const SMCRecordBytes& r, std::size_t at) {
  return std::uint32_t(r[at]) | std::uint32_t(r[at + 1]) << 8 | std::uint32_t(r[at + 2]) << 16 |
         std::uint32_t(r[at + 3]) << 24;
}

void putU32(SMCRecordBytes& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = std::uint8_t(v >> (8 * i));
}

// Packs up to four characters with the first in the top byte, padding a short name with zero
// bytes, so "ab" gives 0x61620000. unpackName undoes this and always returns four characters.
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

std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts either case. An odd length or any non-hex character fails, and in that case out may hold
// the bytes decoded before the bad pair.
bool fromHex(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return true;
}

// Gives the float's bit pattern least significant byte first, which is the order keyFloatValue
// reads back.
std::vector<std::uint8_t> floatBytes(float v) {
  std::uint32_t w;
  std::memcpy(&w, &v, 4);
  return {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
}

// 16.16 fixed point, clamped to what 32 unsigned bits hold (converting a value beyond
// them would be undefined); not a number stores 0.
std::vector<std::uint8_t> ioftBytes(float v) {
  // Example: 36.5 scales to 2392064, stored as 00 80 24 00 followed by four zero bytes. Negative
  // values also fail scaled > 0 and store 0.
  const double scaled = double(v) * 65536.0;
  std::uint32_t w = 0;
  if (scaled >= 4294967295.0) {
    w = 0xFFFFFFFFu;
  } else if (scaled > 0) {
    w = std::uint32_t(scaled);
  }
  return {std::uint8_t(w),
          std::uint8_t(w >> 8),
          std::uint8_t(w >> 16),
          std::uint8_t(w >> 24),
          0,
          0,
          0,
          0};
}

// Needs at least four bytes; its callers check the size first.
std::uint32_t littleU32(const std::vector<std::uint8_t>& b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

// Adds "#KEY" at index 0 when the machine does not list it.
void synthesizeKeyCount(EmulatedMachine& m) {
  // The count includes #KEY itself and is stored big-endian: a machine of 40 keys gets 41, as 00
  // 00 00 29. The keyCountSynthesized flag makes machineFileText leave the key out, so stored
  // files never gain it.
  if (m.find("#KEY")) return;
  m.keyCountSynthesized = true;
  EmulatedKey k{"#KEY", "ui32", {}, false, false, true};
  m.keys.insert(m.keys.begin(), k);
  auto n = std::uint32_t(m.keys.size());
  m.keys.front().bytes = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                          std::uint8_t(n)};
}

// Reads the whole file at `fd`.
// The largest machine or state file read: far beyond a machine of 100,000 keys.
constexpr std::size_t kMachineFileLimit = std::size_t(64) << 20;
constexpr const char* kTooLarge = "larger than 64 MiB";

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
      error = kTooLarge;
      return false;
    }
    text.append(buffer, std::size_t(n));
  }
}

// Replaces `path` with `text` through a new file beside it ("<path>.tmp"). Called under
// the file's lock, so that one temporary name is ours; one left behind by a writer that
// was killed is replaced. With `everyoneReads` the file is 0644 whatever the umask.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                         bool everyoneReads, std::string& error) {
  NewFileRules rules;
  rules.exactMode = everyoneReads;
  rules.temporaryName = path.filename().string() + ".tmp";
  const ReplaceResult result = replaceFile(path, text, rules);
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
  // Walks up from dir, collecting each path that does not exist yet and stopping at the root,
  // whose parent is itself. It then creates the paths outermost first. The chmod after each
  // successful mkdir overrides the umask, and a failed mkdir is ignored.
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) ::chmod(it->c_str(), 0755);
  }
}

}  // namespace

// Reads the first four bytes little-endian. "flt " takes them as a float's bits and "ioft" as
// 16.16 fixed point, so 0x00248000 gives 36 + 0.5 = 36.5. Any other type, or fewer than four
// bytes, gives no value.
std::optional<float> keyFloatValue(const EmulatedKey& key) {
  if (key.bytes.size() < 4) return std::nullopt;
  const std::uint32_t w = littleU32(key.bytes);
  if (key.type == "flt ") {
    float v;
    std::memcpy(&v, &w, 4);
    return v;
  }
  if (key.type == "ioft") return float(w >> 16) + float(w & 0xFFFF) / 65536.0f;
  return std::nullopt;
}

// Only bytes the key already has are overwritten, so its size never changes. For example, a
// four-byte ioft key takes the 16.16 word and drops the four zero bytes that follow it.
bool setKeyFloatValue(EmulatedKey& key, float value) {
  if (key.bytes.size() < 4) return false;
  std::vector<std::uint8_t> bytes;
  if (key.type == "flt ") {
    bytes = floatBytes(value);
  } else if (key.type == "ioft") {
    bytes = ioftBytes(value);
  } else {
    return false;
  }
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.bytes.size()), key.bytes.begin());
  return true;
}

// Linear scan returning the first match; parseMachineFile rejects a name listed twice, so a parsed
// machine has at most one match per name.
EmulatedKey* EmulatedMachine::find(std::string_view key) {
  for (auto& k : keys)
    if (k.key == key) return &k;
  return nullptr;
}

const EmulatedKey* EmulatedMachine::find(std::string_view key) const {
  // The non-const find does not modify the machine, so the const cast only shares the search.
  return const_cast<EmulatedMachine*>(this)->find(key);
}

// Parses without exceptions, since is_discarded marks a parse failure. It stops at the first
// problem and writes its description to error. "model", "simulate" and "simulation" are optional;
// "keys" is required, with a four-character key and hex bytes in each entry.
std::optional<EmulatedMachine> parseMachineFile(const std::string& text, std::string& error) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  EmulatedMachine m;
  if (doc.contains("model")) {
    if (!doc["model"].is_string()) {
      error = "\"model\" is not a string";
      return std::nullopt;
    }
    m.model = doc["model"].get<std::string>();
  }
  if (doc.contains("simulate")) {
    if (!doc["simulate"].is_boolean()) {
      error = "\"simulate\" is not true or false";
      return std::nullopt;
    }
    m.simulate = doc["simulate"].get<bool>();
  }
  if (doc.contains("simulation")) {
    const auto& sim = doc["simulation"];
    if (!sim.is_object() || !sim.contains("advancedAt") || !sim["advancedAt"].is_number()) {
      error = "\"simulation\" is not an object with a number \"advancedAt\"";
      return std::nullopt;
    }
    SimulationMark mark;
    mark.advancedAt = sim["advancedAt"].get<double>();
    // cpuBusy and cpuTotal may be absent, but when present they must be non-negative whole
    // numbers, so -1 or 1.5 fails.
    for (auto [field, slot] :
         {std::pair{"cpuBusy", &mark.cpuBusy}, std::pair{"cpuTotal", &mark.cpuTotal}}) {
      if (!sim.contains(field)) continue;
      if (!sim[field].is_number_unsigned()) {
        error = std::string("\"simulation\".") + field + " is not a whole number";
        return std::nullopt;
      }
      *slot = sim[field].get<std::uint64_t>();
    }
    m.simulation = mark;
  }
  if (!doc.contains("keys") || !doc["keys"].is_array()) {
    error = "\"keys\" is missing or not an array";
    return std::nullopt;
  }
  std::size_t i = 0;
  std::unordered_set<std::string> seen;  // a set, so that loading stays linear in the keys
  seen.reserve(doc["keys"].size());
  m.keys.reserve(doc["keys"].size());
  for (const auto& entry : doc["keys"]) {
    std::string where = "keys[" + std::to_string(i++) + "]";
    if (!entry.is_object()) {
      error = where + " is not an object";
      return std::nullopt;
    }
    EmulatedKey k;
    // Returns true when the field is valid, or when it is optional and absent. A present field
    // must be a string exactly four bytes long.
    auto text4 = [&](const char* field, std::string& out, bool required) {
      if (!entry.contains(field)) {
        if (required) error = where + "." + field + " is missing";
        return !required;
      }
      if (!entry[field].is_string() || entry[field].get<std::string>().size() != 4) {
        error = where + "." + field + " is not a four-character string";
        return false;
      }
      out = entry[field].get<std::string>();
      return true;
    };
    // Set before text4 runs, so an entry without "type" keeps this default.
    k.type = "ui8 ";
    if (!text4("key", k.key, true) || !text4("type", k.type, false)) return std::nullopt;
    if (!entry.contains("bytes") || !entry["bytes"].is_string() ||
        !fromHex(entry["bytes"].get<std::string>(), k.bytes)) {
      error = where + ".bytes is missing or not an even-length hex string";
      return std::nullopt;
    }
    for (auto [field, flag] :
         {std::pair{"failInfo", &k.failInfo}, std::pair{"failRead", &k.failRead},
          std::pair{"refuseWrite", &k.refuseWrite}}) {
      if (!entry.contains(field)) continue;
      if (!entry[field].is_boolean()) {
        error = where + "." + field + " is not true or false";
        return std::nullopt;
      }
      *flag = entry[field].get<bool>();
    }
    // A repeated key name fails the whole file.
    if (!seen.insert(k.key).second) {
      error = where + ".key \"" + k.key + "\" is listed twice";
      return std::nullopt;
    }
    m.keys.push_back(std::move(k));
  }
  return m;
}

// Writes the fields in a fixed order with two-space indentation and a trailing newline.
// "simulation" and the fail flags appear only when set, and a synthesized #KEY is left out, so
// parseMachineFile reads back the same keys.
std::string machineFileText(const EmulatedMachine& m) {
  nlohmann::ordered_json doc;
  doc["model"] = m.model;
  doc["simulate"] = m.simulate;
  if (m.simulation) {
    nlohmann::ordered_json sim;
    sim["advancedAt"] = m.simulation->advancedAt;
    if (m.simulation->cpuBusy) sim["cpuBusy"] = *m.simulation->cpuBusy;
    if (m.simulation->cpuTotal) sim["cpuTotal"] = *m.simulation->cpuTotal;
    doc["simulation"] = std::move(sim);
  }
  doc["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : m.keys) {
    if (k.key == "#KEY" && m.keyCountSynthesized) continue;
    nlohmann::ordered_json e;
    e["key"] = k.key;
    e["type"] = k.type;
    e["bytes"] = toHex(k.bytes);
    if (k.failInfo) e["failInfo"] = true;
    if (k.failRead) e["failRead"] = true;
    if (k.refuseWrite) e["refuseWrite"] = true;
    doc["keys"].push_back(std::move(e));
  }
  return doc.dump(2) + "\n";
}

// The built-in machine used when no file holds one: the keys below in the order listed, with #KEY
// put in front by synthesizeKeyCount.
EmulatedMachine defaultMachine() {
  EmulatedMachine m;
  m.model = "Mac15,9";
  m.simulate = true;
  auto add = [&](std::string key, std::string type, std::vector<std::uint8_t> bytes) {
    m.keys.push_back({std::move(key), std::move(type), std::move(bytes)});
  };
  auto flt = [&](std::string key, float v) { add(std::move(key), "flt ", floatBytes(v)); };
  add("FNum", "ui8 ", {2});
  add("Ftst", "ui8 ", {0});
  // Six keys per index, named after the prefix F0 or F1.
  for (int f = 0; f < 2; ++f) {
    std::string p = "F" + std::to_string(f);
    flt(p + "Ac", f == 0 ? 2317.0f : 2320.0f);
    flt(p + "Tg", 0.0f);
    flt(p + "Mn", 2317.0f);
    flt(p + "Mx", 7826.0f);
    add(p + "md", "ui8 ", {0});
    add(p + "St", "ui8 ", {0});
  }
  // CPU die, performance and efficiency cluster sensors.
  const std::pair<const char*, float> cpu[] = {
      {"Tp01", 40.2f}, {"Tp05", 41.0f}, {"Tp09", 39.6f}, {"Tp0D", 40.8f}, {"Tp0H", 39.9f},
      {"Tp0L", 40.4f}, {"Tp0P", 38.7f}, {"Tp0T", 39.1f}, {"Tp0X", 40.0f}, {"Tp0b", 38.9f}};
  for (auto [k, v] : cpu) flt(k, v);
  const std::pair<const char*, float> gpu[] = {
      {"Tg05", 37.5f}, {"Tg0D", 37.9f}, {"Tg0L", 36.8f}, {"Tg0T", 37.2f}};
  for (auto [k, v] : gpu) flt(k, v);
  const std::pair<const char*, float> other[] = {{"Tm02", 35.1f}, {"Tm06", 34.8f}, {"TH0x", 33.6f},
                                                 {"TB0T", 31.2f}, {"TAOL", 27.4f}, {"TA0P", 26.9f},
                                                 {"TS0P", 30.5f}};
  for (auto [k, v] : other) flt(k, v);
  add("TG0B", "ioft", ioftBytes(36.5f));
  add("RPlt", "ch8*", {'j', '5', '1', '6', 'm', 0, 0, 0});
  add("BNum", "ui8 ", {1});
  add("BSIn", "ui8 ", {0});
  add("MSLD", "ui8 ", {0});
  synthesizeKeyCount(m);
  return m;
}

// Forwards every call to its owner, so the EmulatedSMC must outlive every client that open
// returns.
class EmulatedSMC::Client final : public SMCUserClient {
 public:
  explicit Client(EmulatedSMC& owner) : owner_(owner) {}
  int call(const SMCRecordBytes& in, SMCRecordBytes& out) override {
    return owner_.answer(in, out);
  }

 private:
  EmulatedSMC& owner_;
};

EmulatedSMC::EmulatedSMC(Options options) : options_(std::move(options)) {}

// An in-memory machine never touches files: load, refresh and storeChange all return early on
// inMemory_, and allowWrites alone decides whether writes are allowed.
EmulatedSMC::EmulatedSMC(EmulatedMachine machine, bool allowWrites)
    : inMemory_(true), allowWrites_(allowWrites) {
  synthesizeKeyCount(machine);
  machine_ = std::move(machine);
}

// Loads or reloads the machine under mu_ on every call. On failure, the optional report callback
// receives the reason and no client is made.
std::unique_ptr<SMCUserClient> EmulatedSMC::open() {
  std::lock_guard lock(mu_);
  if (!load()) {
    if (options_.report) options_.report(lastError_);
    return nullptr;
  }
  return std::make_unique<Client>(*this);
}

// The machine file wins. With none named, the state file is used; with both empty, load keeps the
// default machine in memory.
const std::filesystem::path& EmulatedSMC::backingFile() const {
  return options_.machineFile.empty() ? options_.stateFile : options_.machineFile;
}

// Reads and parses the backing file into machine and stamp. On failure both are left untouched and
// lastError_ is set instead. Only a missing state file is not an error: it gives the default
// machine and an empty stamp.
bool EmulatedSMC::readBacking(EmulatedMachine& machine, FileStamp& stamp) {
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
  // fstat checks the descriptor that will actually be read, not whatever the path names a moment
  // later.
  if (stateFile && root && (!S_ISREG(st.st_mode) || st.st_uid != 0)) {
    lastError_ = "refusing state file '" + path.string() +
                 "': it is a link, not a regular file or not owned by root";
    return false;
  }
  // Only a regular file of a bounded size is read: never a FIFO, a device or /dev/zero.
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kMachineFileLimit) {
    lastError_ = "cannot read " + what + " '" + path.string() +
                 "': " + (S_ISREG(st.st_mode) ? kTooLarge : "not a regular file");
    return false;
  }
  std::string text, error;
  if (!readAll(fd, text, error, kMachineFileLimit)) {
    lastError_ = "cannot read " + what + " '" + path.string() + "': " + error;
    return false;
  }
  auto m = parseMachineFile(text, error);
  if (!m) {
    lastError_ = "'" + path.string() + "' is not a valid machine file: " + error;
    return false;
  }
  // Synthesized after parsing, so a file that lists no #KEY still gets its count.
  synthesizeKeyCount(*m);
  machine = std::move(*m);
  stamp = stampOf<FileStamp>(st);
  return true;
}

EmulatedSMC::~EmulatedSMC() {
  // Releases the read-only mapping of the lock file's counter made by mapStoreCount.
  if (storeCount_) ::munmap(const_cast<std::uint64_t*>(storeCount_), sizeof(std::uint64_t));
}

std::filesystem::path EmulatedSMC::lockPath() const {
  auto path = backingFile();
  path += ".lock";
  return path;
}

// Maps the lock file's first eight bytes read-only and shared, so stores by any process show
// through *storeCount_ without a system call. Nothing is mapped until the lock file exists and
// holds eight bytes. On failure storeCount_ stays null, callers fall back to the file stamp, and a
// later call tries again.
void EmulatedSMC::mapStoreCount() {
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

bool EmulatedSMC::load() {
  if (inMemory_) return true;
  if (backingFile().empty()) {
    if (!machine_) machine_ = defaultMachine();
    return true;
  }
  mapStoreCount();
  // Because the counter is read first, a store that finishes after this point leaves it different
  // from storeCountSeen_, and the next refresh looks again.
  const std::uint64_t count = storeCount_ ? *storeCount_ : 0;  // taken before the file is read
  EmulatedMachine m;
  FileStamp stamp;
  if (!readBacking(m, stamp)) return false;
  machine_ = std::move(m);
  stamp_ = stamp;
  storeCountSeen_ = count;
  return true;
}

// Rereads the backing file only when it may have changed. With the counter mapped, an equal count
// ends the check at once; otherwise the file's stamp decides. After a failed reread the old
// machine stays and storeCountSeen_ is not updated, so the next call tries again.
void EmulatedSMC::refresh() {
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
  // Recorded even when the stamp was unchanged, so the same counter change is not examined again.
  storeCountSeen_ = count;
}

// For a file-backed machine, writes need effective uid 0 from the given system object; without
// one, writes are refused.
bool EmulatedSMC::writesAllowed() const {
  if (inMemory_) return allowWrites_;
  return options_.system && options_.system->effectiveUid() == 0;
}

// Applies change to the machine as its file holds it now and stores the result. An exclusive flock
// on the lock file is held throughout, so stores from several processes run one after another.
// When change returns false the file is kept, but the freshly read machine is still adopted.
// Without a file, the change applies to the in-memory machine and success is always reported.
bool EmulatedSMC::storeChange(const std::function<bool(EmulatedMachine&)>& change) {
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
  // Blocks until the lock is free and retries after a signal; any other failure sets lastError_
  // and stores nothing.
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
    if (!writeFileAtomically(target, machineFileText(current), stateFile, error)) {
      lastError_ = "cannot store '" + target.string() + "': " + error;
      return false;
    }
    struct stat st {};
    stamp = FileStamp{};
    // The stamp is taken from the path after the rename, and stays empty if stat fails.
    if (::stat(target.c_str(), &st) == 0) stamp = stampOf<FileStamp>(st);
    // Counted after the new file is in place, so that a reader who sees the count sees
    // the file. A writer killed right here leaves its store to be seen with the next one.
    std::uint64_t count = 0;
    // A lock file shorter than eight bytes, such as one just created, reads as zero, so the first
    // store writes 1. The count is kept in the machine's own byte order, which is how the mapping
    // reads it.
    if (::pread(lockFile.fd(), &count, sizeof count, 0) != ssize_t(sizeof count)) count = 0;
    ++count;
    if (::pwrite(lockFile.fd(), &count, sizeof count, 0) == ssize_t(sizeof count)) {
      // Maps the counter now that the lock file may have just reached eight bytes, and records
      // this store as seen so this process does not reread the file it wrote.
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

// Handles one call under mu_ and counts it. Every command except a write first refreshes from the
// backing file. A failed call returns a kernel code; a missing key or a refused write still
// returns success, with the SMC result byte set in out.
int EmulatedSMC::answer(const SMCRecordBytes& in, SMCRecordBytes& out) {
  std::lock_guard lock(mu_);
  ++calls_;
  const std::uint8_t command = in[kCommandOffset];
  const std::string name = unpackName(getU32(in, kKeyOffset));
  if (command != 6) refresh();  // a write reads the file as it is now anyway
  if (!machine_) return kIOReturnError;
  EmulatedMachine& m = *machine_;
  out[kResultOffset] = 0;
  switch (command) {
    case 9: {  // key information
      EmulatedKey* k = m.find(name);
      if (k && k->failInfo) return kIOReturnError;
      putU32(out, kKeyOffset, getU32(in, kKeyOffset));
      putU32(out, kSizeOffset, k ? std::uint32_t(k->bytes.size()) : 0);
      putU32(out, kTypeOffset, k ? packName(k->type) : 0);
      out[kAttributesOffset] = k ? 0xD0 : 0;
      if (!k) out[kResultOffset] = kSMCKeyNotFound;
      return kIOReturnSuccess;
    }
    case 5: {  // read bytes
      EmulatedKey* k = m.find(name);
      if (k && k->failRead) return kIOReturnError;
      if (!k) {
        out[kResultOffset] = kSMCKeyNotFound;
        return kIOReturnSuccess;
      }
      // The read hook may change the machine in memory. When it reports a change, writes are
      // allowed and mergeOwned_ is set, mergeOwned_ receives both that machine and the file's
      // current one inside storeChange. That store replaces machine_, so m now holds the freshly
      // read machine and k may point to a key that is gone, hence the second lookup.
      if (onRead_) {
        if (onRead_(m) && writesAllowed() && mergeOwned_) {
          storeChange([&](EmulatedMachine& current) {
            mergeOwned_(m, current);
            return true;
          });
        }
        k = m.find(name);
        if (!k) {
          out[kResultOffset] = kSMCKeyNotFound;
          return kIOReturnSuccess;
        }
      }
      std::fill(out.begin() + kPayloadOffset, out.end(), 0);
      // Copies no more than the key's size, the 32 payload bytes and the size the caller asked
      // for. Example: a four-byte key read with size 2 gives its first two bytes, and the rest are
      // zero.
      auto n = std::min<std::size_t>({k->bytes.size(), kPayloadSize, getU32(in, kSizeOffset)});
      std::copy_n(k->bytes.begin(), n, out.begin() + kPayloadOffset);
      return kIOReturnSuccess;
    }
    case 6: {  // write bytes
      if (!writesAllowed()) return kIOReturnNotPrivileged;
      // Checked and changed on the machine as its file holds it now, so that nothing
      // another process wrote meanwhile is undone.
      const auto size = getU32(in, kSizeOffset);
      std::uint8_t result = 0;
      const bool stored = storeChange([&](EmulatedMachine& current) {
        EmulatedKey* k = current.find(name);
        if (!k) {
          result = kSMCKeyNotFound;
        } else if (k->refuseWrite || size != k->bytes.size() || size > kPayloadSize) {
          result = kSMCNotWritable;
        } else {
          std::copy_n(in.begin() + kPayloadOffset, size, k->bytes.begin());
        }
        // Returning false on any refusal makes storeChange leave the file untouched.
        return result == 0;
      });
      if (!stored) return kIOReturnError;
      out[kResultOffset] = result;
      return kIOReturnSuccess;
    }
    case 8: {  // key by index
      auto index = getU32(in, kIndexOffset);
      // When #KEY was synthesized it sits at index 0, so index 0 names it and the file's own keys
      // start at 1.
      if (index >= m.keys.size()) return kIOReturnBadArgument;
      putU32(out, kKeyOffset, packName(m.keys[index].key));
      return kIOReturnSuccess;
    }
    default:
      return kIOReturnBadArgument;
  }
}

// Returns a copy. The first call loads the machine and later calls refresh it; a failed load gives
// an empty machine, and lastError_ says why.
EmulatedMachine EmulatedSMC::machine() {
  std::lock_guard lock(mu_);
  if (!machine_) {
    load();
  } else {
    refresh();
  }
  return machine_ ? *machine_ : EmulatedMachine{};
}

// Replaces only the in-memory copy and stores nothing. A later refresh that finds the file changed
// overwrites it.
void EmulatedSMC::setMachine(EmulatedMachine machine) {
  std::lock_guard lock(mu_);
  synthesizeKeyCount(machine);
  machine_ = std::move(machine);
}

// The hook runs under mu_ on every read of an existing key. Without mergeOwned, its changes stay
// in memory only.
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
  return lastError_;
}

}  // namespace orvane::platform
