/*
 * Checks that readRegularFile honours its size limit and refuses anything that is not a regular
 * file.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIO, ReadsRegularFilesWithinTheLimitOnly) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "c.json";
  testing::writeTextFile(file, "12345");
  EXPECT_EQ(readRegularFile(file), "12345");
  EXPECT_EQ(readRegularFile(file, 5), "12345");
  // The file is 5 bytes, one more than the limit.
  EXPECT_EQ(readRegularFile(file, 4), std::nullopt);
  fs::create_symlink(file, dir.path() / "link.json");
  EXPECT_EQ(readRegularFile(dir.path() / "link.json"), "12345");
  fs::create_symlink("/dev/zero", dir.path() / "zero.json");
  // A character device is refused, so reading never runs on without end.
  EXPECT_EQ(readRegularFile(dir.path() / "zero.json"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0644), 0);
  // With no writer the open returns at once and the FIFO is refused.
  EXPECT_EQ(readRegularFile(dir.path() / "fifo.json"), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path()), std::nullopt);
  EXPECT_EQ(readRegularFile(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
