#include "platform/posix/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

// Runs `body` in a child process, whose file-size limit and signal handlers are its own,
// and gives its exit status (-1 when a signal ended it).
int exitStatusInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileIO, ARecordThatCannotBeWrittenWholeLeavesTheFileAtItsLastWholeRecord) {
  // Written through one handle, and through a handle opened for appending after the first
  // record (it stands at offset 0 until it writes).
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "appending" : "writing");
    testing::TempDir dir;
    const fs::path file = dir.path() / "rows.csv";
    // Under a 12-byte file-size limit the second record's first 6 bytes land, then its
    // write fails. The exit status tells which step went wrong.
    EXPECT_EQ(exitStatusInChild([&] {
                const testing::FileSizeLimit limit(12);
                FileHandle out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                if (out.writeRecord("one,1\n")) return 11;
                if (append) out = FileHandle(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                const std::error_code refused = out.writeRecord("two,22\n");
                if (!refused) return 12;
                if (refused != std::errc::file_too_large) return 13;
                if (out.writeRecord("3\n")) return 14;  // the next record follows the whole ones
                return 0;
              }),
              0);
    EXPECT_EQ(testing::readTextFile(file), "one,1\n3\n");
  }
}

// The descriptor of another process appending to the file, and what it appends when the
// record's write fails: after the record's first bytes, before anything is cut back.
int otherWriter = -1;
void appendAsAnotherWriter(int) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  writeAllTo(otherWriter, "other\n");
}

// Two processes append to one file (O_APPEND), as to the day's event log: a record cut short
// is never cut back over a line the other one appended after it.
TEST(FileIO, ACutBackKeepsWhatAnotherWriterAppendedAfterTheRecord) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "day.log";
  testing::writeTextFile(file, "one,1\n");
  EXPECT_EQ(exitStatusInChild([&] {
              constexpr int appendFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
              FileHandle out(::open(file.c_str(), appendFlags));
              otherWriter = ::open(file.c_str(), appendFlags);
              if (!out.isOpen() || otherWriter < 0) return 10;
              const testing::FileSizeLimit limit(12, appendAsAnotherWriter);
              if (out.writeRecord("two,22\n") != std::errc::file_too_large) return 12;
              return 0;
            }),
            0);
  EXPECT_EQ(testing::readTextFile(file), "one,1\ntwo,22other\n");
}

}  // namespace
}  // namespace orvane::platform
