#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIO, AppendsToRegularFilesOnlyAndNeverThroughALinkOrIntoAFifo) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "day.log";
  ASSERT_TRUE(openRegularForAppend(file).writeAll("one\n"));
  ASSERT_TRUE(openRegularForAppend(file).writeAll("two\n"));
  EXPECT_EQ(testing::readTextFile(file), "one\ntwo\n");

  const fs::path target = dir.path() / "elsewhere";
  testing::writeTextFile(target, "kept\n");
  fs::create_symlink(target, dir.path() / "link.log");
  EXPECT_FALSE(openRegularForAppend(dir.path() / "link.log").isOpen());
  EXPECT_EQ(testing::readTextFile(target), "kept\n");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0644), 0);
  EXPECT_FALSE(openRegularForAppend(dir.path() / "fifo.log").isOpen()) << "returns at once";
}

TEST(FileIO, CreatesOnlyNewFiles) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "run.csv";
  ASSERT_TRUE(createNewFile(file).writeAll("a\n"));
  EXPECT_EQ(testing::readTextFile(file), "a\n");
  EXPECT_THROW(createNewFile(file), fs::filesystem_error);
  EXPECT_EQ(testing::readTextFile(file), "a\n");

  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.csv");
  EXPECT_THROW(createNewFile(dir.path() / "dangling.csv"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(FileIO, ReadsRegularFilesWithinTheLimitOnly) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "c.json";
  testing::writeTextFile(file, "12345");
  EXPECT_EQ(readRegularFile(file), "12345");
  EXPECT_EQ(readRegularFile(file, 5), "12345");
  EXPECT_EQ(readRegularFile(file, 4), std::nullopt);
  fs::create_symlink(file, dir.path() / "link.json");
  EXPECT_EQ(readRegularFile(dir.path() / "link.json"), "12345");
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");
  EXPECT_EQ(readRegularFile(dir.path() / "zero.json"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0644), 0);
  EXPECT_EQ(readRegularFile(dir.path() / "fifo.json"), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path()), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
