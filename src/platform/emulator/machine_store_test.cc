// The machine file as processes share it: the built-in machine's state stored after a read
// when the hook asks, only by root, and readable for everyone whatever root's umask; each
// emulator seeing the others' writes, undoing none of them, and a simulation storing only
// what it owns.
#include "platform/emulator/machine_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/smc_connection.h"
#include "core/smc_keys.h"
#include "platform/emulator/emulated_smc.h"
#include "platform/emulator/thermal_simulation.h"
#include "recording_file_calls.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::FakeSystemInfo;
using orvane::testing::readTextFile;
using orvane::testing::TempDir;
using orvane::testing::writeTextFile;

// Returns the permission bits with the set-id and sticky bits; when `stat` fails the zeroed struct
// gives 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A read stores the state only when the hook returns true and the process is root, and the file
// and the folders it creates come out readable for everyone even under umask 077.
TEST(EmulatedSMCState, ReadHookStoresTheStateReadableForEveryone) {
  TempDir dir;
  FakeSystemInfo system;
  const auto state = dir.path() / "var/lib/orvane/emulated-smc.json";
  bool store = false;
  // Each call builds a new emulator over the state file alone, as the user `uid`, so nothing
  // carries over from the previous call except the file on disk.
  auto read = [&](unsigned uid) {
    system.uid = uid;
    EmulatedSMC smc(EmulatedSMC::Options{{}, state, &system, {}});
    // The first function sets a mark and decides whether to store; the second merges only the mark
    // into the machine as the file holds it.
    smc.setOnRead(
        [&](EmulatedMachine& m) {
          m.simulation = SimulationMark{1738324800.5, 7, 9};
          return store;
        },
        [](const EmulatedMachine& ours, EmulatedMachine& current) {
          current.simulation = ours.simulation;
        });
    auto conn = orvane::SMCConnection::open(smc);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->readKey("Tp01").success);
  };

  // Root, but the hook returns false: no store, so no file.
  read(0);
  EXPECT_FALSE(std::filesystem::exists(state)) << "the hook did not ask";
  store = true;
  // The hook asks, but uid 501 is not root, so `writesAllowed` refuses.
  read(501);
  EXPECT_FALSE(std::filesystem::exists(state)) << "only root stores";

  // With umask 077 plain creation would give 0600 and 0700; the store forces 0644 on the state
  // file and 0755 on each folder it creates.
  const mode_t old = ::umask(077);
  read(0);
  ::umask(old);
  ASSERT_TRUE(std::filesystem::exists(state));
  EXPECT_EQ(modeOf(state), 0644u);
  EXPECT_EQ(modeOf(state.parent_path()), 0755u);
  // Every missing parent was created, not only the state file's own folder.
  EXPECT_EQ(modeOf(dir.path() / "var"), 0755u);

  // The file is read straight from disk, so the mark is checked as stored, not as any emulator
  // holds it.
  std::string text, error;
  {
    std::ifstream in(state);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto m = parseMachineFile(text, error);
  ASSERT_TRUE(m) << error;
  ASSERT_TRUE(m->simulation);
  // 1738324800.5 is exact in a double, so the round trip through the text can be compared with
  // equality.
  EXPECT_EQ(m->simulation->advancedAt, 1738324800.5);
  EXPECT_EQ(m->simulation->cpuBusy, 7u);
  EXPECT_EQ(m->simulation->cpuTotal, 9u);
}

// The file stands in for the SMC's registers, which a real SMC forgets at power-off: a
// store renames a whole new file over it and flushes neither the file nor its folder.
TEST(EmulatedSMCState, AStoreReplacesTheFileWithoutFlushingIt) {
  // The expected file-system calls in order: the state file adds "mode" because it is stored with
  // an exact 0644 mode; neither list has a sync, so nothing is flushed.
  struct Case {
    const char* name;
    bool stateFile;  // the built-in machine's state file, or a machine file
    std::vector<std::string> calls;
  } cases[] = {
      {"state file", true, {"remove", "create", "mode", "write", "close", "rename"}},
      {"machine file", false, {"remove", "create", "write", "close", "rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeSystemInfo system;  // root
    orvane::testing::RecordingCalls files;
    const auto file = dir.path() / "emulated-smc.json";
    writeTextFile(file, machineFileText(defaultMachine()));
    MachineStore::Options options;
    (c.stateFile ? options.stateFile : options.machineFile) = file;
    options.system = &system;
    options.files = &files;
    MachineStore store(options);
    ASSERT_TRUE(store.load()) << store.lastError();
    ASSERT_TRUE(store.storeChange([](EmulatedMachine& m) {
      // Returns true for a float key, which makes `storeChange` write the file.
      return setKeyFloatValue(*m.find("F0Tg"), 2500.0f);
    })) << store.lastError();

    EXPECT_EQ(files.calls, c.calls);
    std::string error;
    const auto stored = parseMachineFile(readTextFile(file), error);
    ASSERT_TRUE(stored) << error;
    EXPECT_EQ(keyFloatValue(*stored->find("F0Tg")), 2500.0f);
    // The temporary beside the file was renamed into place, not left behind.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  }
}

// The machine file of two "processes": each emulator stands for one, with its own copy of
// the machine in memory.
struct SharedFile {
  TempDir dir;
  FakeSystemInfo system;  // root
  std::filesystem::path file = dir.path() / "machine.json";
  explicit SharedFile(EmulatedMachine m) { writeTextFile(file, machineFileText(m)); }
  EmulatedSMC::Options options() { return {file, {}, &system, {}}; }
  // Parses the file as it is on disk; on a parse failure it records a test failure and returns an
  // empty machine.
  EmulatedMachine stored() {
    std::string error;
    auto m = parseMachineFile(readTextFile(file), error);
    EXPECT_TRUE(m) << error;
    return m ? *m : EmulatedMachine{};
  }
};

// Gives -1 for a missing key or one whose type has no float value.
float floatOf(const EmulatedMachine& m, const char* key) {
  const EmulatedKey* k = m.find(key);
  return k ? keyFloatValue(*k).value_or(-1.0f) : -1.0f;
}

float readFloat(SMCConnection& conn, const char* key) {
  auto r = conn.readKey(key);
  EXPECT_TRUE(r.success) << key;
  return smcBytesToFloat(r.bytes, r.size);
}

TEST(EmulatedSMCSharedFile, EachSeesTheOthersWritesAndUndoesNone) {
  SharedFile f(defaultMachine());
  EmulatedSMC a(f.options()), b(f.options());
  auto connA = SMCConnection::open(a), connB = SMCConnection::open(b);
  ASSERT_TRUE(connA && connB);
  // The built-in machine starts with fan 0's target at 0.
  EXPECT_EQ(readFloat(*connA, "F0Tg"), 0.0f);

  ASSERT_TRUE(connB->writeKey("F0Tg", floatToSMCBytes(2500.0f)));
  // B's store changed the file, so A's next read reloads it before answering.
  EXPECT_EQ(readFloat(*connA, "F0Tg"), 2500.0f) << "a read sees the other's write";
  EXPECT_EQ(a.machine().find("F0Tg")->bytes, floatToSMCBytes(2500.0f));

  // Each `storeChange` reads the file afresh under the lock, so B's store of "F1md" keeps A's
  // "F1Tg" although B's memory may predate it.
  ASSERT_TRUE(connA->writeKey("F1Tg", floatToSMCBytes(3000.0f)));
  ASSERT_TRUE(connB->writeKey("F1md", std::vector<std::uint8_t>{1}));
  EXPECT_EQ(connA->readKey("F1md").bytes, std::vector<std::uint8_t>{1});
  const EmulatedMachine stored = f.stored();
  EXPECT_EQ(floatOf(stored, "F0Tg"), 2500.0f);
  EXPECT_EQ(floatOf(stored, "F1Tg"), 3000.0f);
  EXPECT_EQ(stored.find("F1md")->bytes, std::vector<std::uint8_t>{1});
  // The stored file has the built-in machine's keys less one: "#KEY" is answered from the count
  // and not written back.
  EXPECT_EQ(stored.keys.size(), defaultMachine().keys.size() - 1);  // all but "#KEY"
  EXPECT_FALSE(std::filesystem::exists(f.file.string() + ".tmp"));
}

TEST(EmulatedSMCSharedFile, AFileThatTurnedInvalidIsNeitherUsedNorOverwritten) {
  SharedFile f(defaultMachine());
  EmulatedSMC smc(f.options());
  auto conn = SMCConnection::open(smc);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeKey("F0Tg", floatToSMCBytes(2500.0f)));
  // Truncated JSON with a different size and inode, so the next read tries to reload it and fails.
  writeTextFile(f.file, "{\"keys\": [");
  EXPECT_EQ(readFloat(*conn, "F0Tg"), 2500.0f) << "answers from what it had";
  // `storeChange` must read the file under the lock before changing it; the read fails, so the
  // change is never applied and nothing is written.
  EXPECT_FALSE(conn->writeKey("F0Tg", floatToSMCBytes(3000.0f)));
  EXPECT_EQ(readTextFile(f.file), "{\"keys\": [");
  EXPECT_NE(smc.lastError().find("is not a valid machine file"), std::string::npos)
      << smc.lastError();
}

// Host CPU counters that stay idle.
class IdleCpuTimes final : public HostCpuTimes {
 public:
  std::optional<CpuTimes> read() override { return times; }
  CpuTimes times{1000, 100000};
};

TEST(EmulatedSMCSharedFile, TheSimulationStoresOnlyWhatItOwns) {
  SharedFile f(defaultMachine());
  SimulatedClock clock{std::chrono::system_clock::from_time_t(1738324800)};
  IdleCpuTimes cpu;
  ThermalSimulation sim(clock, cpu);
  EmulatedSMC simulated(f.options()), writer(f.options());
  // `mergeOwned` writes back only temperatures, actual fan speeds and the targets of fans in
  // automatic mode in both machines.
  simulated.setOnRead([&](EmulatedMachine& m) { return sim.advance(m); },
                      ThermalSimulation::mergeOwned);
  auto conn = SMCConnection::open(simulated), other = SMCConnection::open(writer);
  ASSERT_TRUE(conn && other);
  // No mark yet: `advance` only sets one and, with no earlier store, asks for a store.
  readFloat(*conn, "Tp01");  // the first advance sets the mark and stores it
  ASSERT_TRUE(f.stored().simulation);

  // Advanced in memory but not stored yet (stores are a second apart) when another
  // process takes fan 1 over.
  clock.advance(500ms);
  readFloat(*conn, "Tp01");
  ASSERT_TRUE(other->writeKey("F1md", std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(other->writeKey("F1Tg", floatToSMCBytes(3000.0f)));
  // Reads at 1.5, 2.5, … 10.5 s are each a full second after the previous store, so each one
  // stores; the merge keeps the other's mode and target.
  for (int i = 0; i < 10; ++i) {
    clock.advance(1s);
    readFloat(*conn, "Tp01");
  }

  const EmulatedMachine stored = f.stored();
  ASSERT_TRUE(stored.simulation);
  EXPECT_EQ(stored.simulation->advancedAt, 1738324800.0 + 10.5) << "the last store landed";
  EXPECT_EQ(stored.find("F1md")->bytes, std::vector<std::uint8_t>{1});
  EXPECT_EQ(floatOf(stored, "F1Tg"), 3000.0f);
  // With a fan time constant of 1 s, ten seconds leave about e^-10 of the gap to 3000.
  EXPECT_NEAR(floatOf(stored, "F1Ac"), 3000.0f, 10.0f) << "a manual fan follows the file's target";
  // At idle load with the fans at minimum the CPU settles near 40 °C, below the 70 °C ramp start,
  // so the automatic target stays at the built-in minimum of 2317.
  EXPECT_EQ(floatOf(stored, "F0Tg"), 2317.0f) << "the system controller drives fan 0";
  EXPECT_NEAR(floatOf(stored, "F0Ac"), 2317.0f, 10.0f);
  EXPECT_EQ(readFloat(*other, "F1Ac"), floatOf(stored, "F1Ac"));
}

// Merges by hand: `simulated` holds the simulation's results, `current` holds what another process
// wrote since.
TEST(EmulatedSMCSharedFile, MergeKeepsTargetsAndModesOthersWrote) {
  EmulatedMachine simulated = defaultMachine(), current = defaultMachine();
  simulated.simulation = SimulationMark{1738324810.0, 5, 6};
  setKeyFloatValue(*simulated.find("Tp01"), 55.0f);
  setKeyFloatValue(*simulated.find("TG0B"), 50.0f);
  setKeyFloatValue(*simulated.find("F0Tg"), 2600.0f);  // the controller's, fan 0 in auto
  setKeyFloatValue(*simulated.find("F0Ac"), 2550.0f);
  setKeyFloatValue(*simulated.find("F1Tg"), 2700.0f);  // the controller's; fan 1 since taken
  setKeyFloatValue(*simulated.find("F1Ac"), 2650.0f);
  current.find("F1md")->bytes = {1};
  setKeyFloatValue(*current.find("F1Tg"), 3000.0f);
  current.find("Ftst")->bytes = {1};

  ThermalSimulation::mergeOwned(simulated, current);
  EXPECT_EQ(current.simulation->advancedAt, 1738324810.0);
  EXPECT_EQ(floatOf(current, "Tp01"), 55.0f);
  EXPECT_EQ(floatOf(current, "TG0B"), 50.0f);
  EXPECT_EQ(floatOf(current, "F0Tg"), 2600.0f);
  EXPECT_EQ(floatOf(current, "F0Ac"), 2550.0f);
  EXPECT_EQ(floatOf(current, "F1Ac"), 2650.0f);
  // Fan 1 is manual in `current`, so its target stays 3000 while its actual speed comes from the
  // simulation.
  EXPECT_EQ(floatOf(current, "F1Tg"), 3000.0f);
  EXPECT_EQ(current.find("F1md")->bytes, std::vector<std::uint8_t>{1});
  // "Ftst" is neither a temperature nor a fan key, so the merge leaves it alone.
  EXPECT_EQ(current.find("Ftst")->bytes, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace orvane::platform
