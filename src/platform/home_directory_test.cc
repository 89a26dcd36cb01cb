/*
 * Checks that Folder appends only to regular files, never through a symbolic link or into a FIFO,
 * and that it creates only names that do not exist yet.
 */
#include "platform/home_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(Folder, AppendsToRegularFilesOnlyAndNeverThroughALinkOrIntoAFifo) {
  testing::TempDir dir;
  const Folder folder = Folder::open(dir.path());
  const fs::path file = dir.path() / "day.log";
  ASSERT_TRUE(folder.openForAppend("day.log").writeAll("one\n"));
  // A second open adds to the file; it does not truncate it.
  ASSERT_TRUE(folder.openForAppend("day.log").writeAll("two\n"));
  EXPECT_EQ(testing::readTextFile(file), "one\ntwo\n");

  const fs::path target = dir.path() / "elsewhere";
  testing::writeTextFile(target, "kept\n");
  fs::create_symlink(target, dir.path() / "link.log");
  // The link is refused and the file it points to keeps its content.
  EXPECT_FALSE(folder.openForAppend("link.log").isOpen());
  EXPECT_EQ(testing::readTextFile(target), "kept\n");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0644), 0);
  // The open returns at once even with no reader on the FIFO.
  EXPECT_FALSE(folder.openForAppend("fifo.log").isOpen()) << "returns at once";
}

TEST(Folder, CreatesOnlyNewFiles) {
  testing::TempDir dir;
  const Folder folder = Folder::open(dir.path());
  const fs::path file = dir.path() / "run.csv";
  ASSERT_TRUE(folder.createNewFile("run.csv").writeAll("a\n"));
  EXPECT_EQ(testing::readTextFile(file), "a\n");
  // Creating an existing name throws and leaves the old content as it was.
  EXPECT_THROW(folder.createNewFile("run.csv"), fs::filesystem_error);
  EXPECT_EQ(testing::readTextFile(file), "a\n");

  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.csv");
  // A dangling link counts as an existing name, and nothing is created where it points.
  EXPECT_THROW(folder.createNewFile("dangling.csv"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace orvane::platform
