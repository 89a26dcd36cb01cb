#include "platform/posix/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

using testing::flockHeld;
using testing::waitsForFlock;

// The folders "a", "a/b" and "a/b/c" of a temporary folder, of which the first `existing`
// are there.
struct Folders {
  explicit Folders(int existing) {
    for (int i = 0; i < existing; ++i) fs::create_directory(chain[i]);
  }
  // Per folder of the chain, whether it is there, and whether it is locked.
  std::vector<bool> there() const {
    std::vector<bool> found;
    for (const fs::path& f : chain) found.push_back(fs::is_directory(f));
    return found;
  }
  std::vector<bool> locked() const {
    std::vector<bool> found;
    for (const fs::path& f : chain) found.push_back(fs::is_directory(f) && flockHeld(f));
    return found;
  }
  const fs::path& target() const { return chain[2]; }

  testing::TempDir dir;
  const fs::path chain[3] = {dir.path() / "a", dir.path() / "a/b", dir.path() / "a/b/c"};
};

TEST(FolderLock, LocksTheFolderOrTheNearestAboveItAndWhatItMakesOnTheWay) {
  const std::vector<bool> none = {false, false, false};
  struct Case {
    const char* name;
    int existing;
    bool make;
    // While the lock lives.
    std::vector<bool> there, locked;
  } cases[] = {
      {"there", 3, false, {true, true, true}, {false, false, true}},
      {"there, nothing to make", 3, true, {true, true, true}, {false, false, true}},
      {"missing", 1, false, {true, false, false}, {true, false, false}},
      {"missing, made", 1, true, {true, true, true}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders(c.existing);
    EXPECT_EQ(folders.locked(), none);
    {
      const FolderLock lock(folders.target(), c.make);
      EXPECT_EQ(folders.there(), c.there);
      EXPECT_EQ(folders.locked(), c.locked);
    }
    EXPECT_EQ(folders.locked(), none);
  }
}

// What it makes is root's install folder: no one else may write there, whatever the umask.
// A folder that was there keeps its mode.
TEST(FolderLock, FoldersItMakesAreWritableByTheirMakerAloneAndOneThereKeepsItsMode) {
  for (const mode_t umask : {mode_t(000), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(testing::octal(umask));
    Folders folders(1);
    ASSERT_EQ(::chmod(folders.chain[0].c_str(), 0775), 0);
    const mode_t before = ::umask(umask);
    { const FolderLock lock(folders.target(), /*make=*/true); }
    ::umask(before);
    std::vector<std::string> modes;
    for (const fs::path& f : folders.chain) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      modes.push_back(testing::octal(st.st_mode & 07777));
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"0775", "0755", "0755"}));
  }
}

// Another thread stands for another process: each lock is an open description of its own.
TEST(FolderLock, ASecondHolderWaitsForTheFirstAndMakesNoFolderMeanwhile) {
  {
    Folders probe(1);
    if (!waitsForFlock(probe.chain[0])) GTEST_SKIP() << "no way here to see a wait for a lock";
  }
  struct Case {
    const char* name;
    int existing;
    bool firstMakes;
    int waitedOn;  // the folder of the chain that the second waits for
  } cases[] = {
      {"the folder there", 3, false, 2},
      {"made by the first", 1, true, 2},
      // The first found no folder: the second, which would make it, must not yet.
      {"missing", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders(c.existing);
    // Each holder hears of a wait once, before it begins; one that finds the folder free,
    // not at all.
    std::atomic<int> firstWaits = 0, secondWaits = 0;
    std::optional<FolderLock> first(std::in_place, folders.target(), c.firstMakes,
                                    [&] { ++firstWaits; });
    std::atomic<bool> secondHolds = false;
    std::thread second([&] {
      const FolderLock lock(folders.target(), /*make=*/true, [&] { ++secondWaits; });
      secondHolds = true;
      while (secondHolds) std::this_thread::yield();
    });
    EXPECT_TRUE(testing::eventually([&] { return *waitsForFlock(folders.chain[c.waitedOn]); }));
    EXPECT_FALSE(secondHolds);
    EXPECT_EQ(firstWaits, 0);
    EXPECT_EQ(secondWaits, 1);
    EXPECT_EQ(fs::exists(folders.target()), c.existing == 3 || c.firstMakes);
    first.reset();
    EXPECT_TRUE(testing::eventually([&] { return secondHolds.load(); }));
    EXPECT_TRUE(fs::is_directory(folders.target()));
    EXPECT_TRUE(flockHeld(folders.target()));
    EXPECT_EQ(secondWaits, 1);
    secondHolds = false;
    second.join();
  }
}

TEST(FolderLock, AHolderThatWasKilledKeepsNobodyOut) {
  Folders folders(3);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const FolderLock lock(folders.target(), /*make=*/false);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(flockHeld(folders.target()));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(flockHeld(folders.target()));
  const FolderLock lock(folders.target(), /*make=*/false);
  EXPECT_TRUE(flockHeld(folders.target()));
}

}  // namespace
}  // namespace orvane::platform
