#include "platform/posix/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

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

TEST(FileIO, ARecordThatCannotBeWrittenWholeLeavesTheFileAtItsLastWholeRecord) {
  // Written through one handle, and through a handle opened for appending after the first
  // record (it stands at offset 0 until it writes).
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "appending" : "writing");
    testing::TempDir dir;
    const fs::path file = dir.path() / "rows.csv";
    // A child under a 12-byte file-size limit, SIGXFSZ ignored so that the write past the
    // limit fails (EFBIG) after its first bytes have landed. Its exit status tells which
    // step went wrong.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{12, 12};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      FileHandle out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (out.writeRecord("one,1\n")) ::_exit(11);
      if (append) out = FileHandle(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      const std::error_code refused = out.writeRecord("two,22\n");
      if (!refused) ::_exit(12);
      if (refused != std::errc::file_too_large) ::_exit(13);
      if (out.writeRecord("3\n")) ::_exit(14);  // the next record follows the whole ones
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::readTextFile(file), "one,1\n3\n");
  }
}

}  // namespace
}  // namespace orvane::platform
