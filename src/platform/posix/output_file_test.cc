/*
 * Tests writeOutputFile in a temp folder, with FakeSystemInfo's uid set to 0 for root's run and
 * 501 otherwise. describe reports each entry without following links. The case table compares
 * every name left in the folder, so a stray temporary file beside the target fails the test. Other
 * tests cover a FIFO with a reader, failures that must leave the folder as it was, and root
 * refusing another user's file in a sticky folder.
 */
#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "platform/posix/file_io.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// What stands at `path`, a link not followed.
std::string describe(const fs::path& path) {
  // lstat, not stat, so a link is reported as itself and not as its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  char mode[8];
  // The mask includes the special bits, so "0640" also shows no setuid, setgid or sticky bit.
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return "file " + std::string(mode) + ": " + testing::readTextFile(path);
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(OutputFile, ReplacesTheFileWholeFollowingLinksOnlyInTheUsersOwnRun) {
  // `after` maps every name in the folder to describe's text. A case passes only when the folder
  // holds exactly those names.
  struct Case {
    const char* name;
    bool asRoot;
    std::function<void(const fs::path& dir)> plant;
    std::map<std::string, std::string> after;  // what stands at each name of the folder
  } cases[] = {
      {"a new file", false, [](const fs::path&) {}, {{"out.txt", "file 0640: new"}}},
      {"an older file, the user's run",
       false,
       [](const fs::path& dir) { testing::writeTextFile(dir / "out.txt", "old"); },
       {{"out.txt", "file 0640: new"}}},
      {"an older file, root's run, which keeps its permissions",
       true,
       [](const fs::path& dir) {
         testing::writeTextFile(dir / "out.txt", "old");
         // Root's run must pass 0604 on to the replacement, where a fresh file gets 0640 under the
         // test's umask.
         fs::permissions(dir / "out.txt", fs::perms(0604));
       },
       {{"out.txt", "file 0604: new"}}},
      {"a link, the user's run",
       false,
       [](const fs::path& dir) {
         testing::writeTextFile(dir / "real.txt", "old");
         // The user's run writes through the relative link into real.txt and keeps out.txt a link.
         fs::create_symlink("real.txt", dir / "out.txt");
       },
       {{"out.txt", "link to real.txt"}, {"real.txt", "file 0640: new"}}},
      {"a link, root's run",
       true,
       [](const fs::path& dir) {
         testing::writeTextFile(dir / "real.txt", "old");
         fs::permissions(dir / "real.txt", fs::perms(0600));
         // Root's run replaces the link with a new file and leaves real.txt, with its 0600 and old
         // text, untouched.
         fs::create_symlink("real.txt", dir / "out.txt");
       },
       {{"out.txt", "file 0640: new"}, {"real.txt", "file 0600: old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeSystemInfo system;
    system.uid = c.asRoot ? 0 : 501;
    c.plant(dir.path());
    // umask is process-wide, so it is set just around the write and restored. 027 yields the 0640
    // seen on created files.
    const mode_t umask = ::umask(027);
    writeOutputFile(system, dir.path() / "out.txt", "new");
    ::umask(umask);
    std::map<std::string, std::string> after;
    for (const std::string& name : namesIn(dir.path())) after[name] = describe(dir.path() / name);
    EXPECT_EQ(after, c.after) << "nothing else is left in the folder";
  }
}

TEST(OutputFile, AFifoIsWrittenIntoAsItStands) {
  for (const bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "root's run" : "the user's run");
    testing::TempDir dir;
    const fs::path fifo = dir.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader is on it already, so the write goes straight into the pipe.
    const FileHandle reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.isOpen());
    testing::FakeSystemInfo system;
    system.uid = asRoot ? 0 : 501;
    writeOutputFile(system, fifo, "new");
    char piped[8] = {};
    // Three bytes read shows the whole text went into the pipe. describe then shows the FIFO
    // itself was not replaced.
    EXPECT_EQ(::read(reader.fd(), piped, sizeof piped), 3);
    EXPECT_EQ(std::string(piped), "new");
    EXPECT_EQ(describe(fifo), "fifo");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.fifo"});
  }
}

// A folder at the name makes the write throw with the typed path as path1, and no temporary entry
// may remain beside it.
TEST(OutputFile, AWriteThatFailsLeavesWhatStoodThereAndNothingBesideIt) {
  for (const bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "root's run" : "the user's run");
    testing::TempDir dir;
    testing::FakeSystemInfo system;
    system.uid = asRoot ? 0 : 501;
    // A folder at the name takes no file's place.
    testing::writeTextFile(dir.path() / "out.txt/kept.txt", "kept");
    try {
      writeOutputFile(system, dir.path() / "out.txt", "new");
      ADD_FAILURE() << "written over a folder";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), dir.path() / "out.txt");
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.txt"});
    EXPECT_EQ(testing::readTextFile(dir.path() / "out.txt/kept.txt"), "kept");

    try {
      writeOutputFile(system, dir.path() / "missing/out.txt", "new");
      ADD_FAILURE() << "written into a missing folder";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
  }
}

TEST(OutputFile, RootLeavesAnotherUsersEntryInAStickyFolder) {
  // Only root can chown the file to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  testing::TempDir dir;
  const fs::path shared = dir.path() / "tmp", report = shared / "out.txt";
  fs::create_directories(shared);
  // 01777 sets the sticky bit, as on /tmp.
  fs::permissions(shared, fs::perms(01777));
  testing::writeTextFile(report, "theirs");
  ASSERT_EQ(::chown(report.c_str(), 23456, 23456), 0);
  testing::FakeSystemInfo system;
  EXPECT_THROW(writeOutputFile(system, report, "new"), OutputRefusedError);
  EXPECT_EQ(testing::readTextFile(report), "theirs");
  EXPECT_EQ(namesIn(shared), std::set<std::string>{"out.txt"});
}

}  // namespace
}  // namespace orvane::platform
