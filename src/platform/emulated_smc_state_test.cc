// The built-in machine's state file as the thermal simulation uses it: stored after a read
// when the hook asks, only by root, and readable for everyone whatever root's umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/smc_connection.h"
#include "platform/emulated_smc.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

using orvane::testing::FakeSystemInfo;
using orvane::testing::TempDir;

// Keeps only the permission bits (mask 07777), so the checks compare against 0644 and 0755 without
// the file-type bits; the stat result is not checked, so a missing path reads as mode 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(EmulatedSMCState, ReadHookStoresTheStateReadableForEveryone) {
  TempDir dir;
  FakeSystemInfo system;
  const auto state = dir.path() / "var/lib/orvane/emulated-smc.json";
  bool store = false;
  // Each call builds a fresh emulator as the given uid, so every run loads the state file anew.
  // The hook always stamps the same simulation mark and asks to store only when `store` is set.
  auto read = [&](unsigned uid) {
    system.uid = uid;
    EmulatedSMC smc(EmulatedSMC::Options{{}, state, &system, {}});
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

  // Root, but the hook returns false, so nothing may be stored and the state file must not appear.
  read(0);
  EXPECT_FALSE(std::filesystem::exists(state)) << "the hook did not ask";
  store = true;
  read(501);
  EXPECT_FALSE(std::filesystem::exists(state)) << "only root stores";

  // Under umask 077 a plain create would give 0600 and 0700, so these modes show that the emulator
  // sets them itself. The old umask is restored at once so later tests are unaffected.
  const mode_t old = ::umask(077);
  read(0);
  ::umask(old);
  ASSERT_TRUE(std::filesystem::exists(state));
  EXPECT_EQ(modeOf(state), 0644u);
  EXPECT_EQ(modeOf(state.parent_path()), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "var"), 0755u);

  std::string text, error;
  {
    std::ifstream in(state);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stored text must parse back to exactly the mark the merge copied from the hook's machine,
  // field by field.
  auto m = parseMachineFile(text, error);
  ASSERT_TRUE(m) << error;
  ASSERT_TRUE(m->simulation);
  EXPECT_EQ(m->simulation->advancedAt, 1738324800.5);
  EXPECT_EQ(m->simulation->cpuBusy, 7u);
  EXPECT_EQ(m->simulation->cpuTotal, 9u);
}

}  // namespace
}  // namespace orvane::platform
