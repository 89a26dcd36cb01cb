// The built executable with a standard output that cannot take what it is given: a device
// that is always full (a full disk without a disk), a pipe whose reader has gone, a closed
// stream. A command that exists for its output says that it could not be written, and fails;
// the rest keep their status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int closed = -1;

struct Ended {
  int exitStatus = -1;  // 128 + the signal that ended it; -1 when it ran for over a minute
  std::string err;
};

// `args` with standard output on `out` and standard error on a file of `dir`'s.
Ended runWithOutput(const std::vector<std::string>& args, const fs::path& dir, int out) {
  const fs::path errFile = dir / "err";
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) throw std::runtime_error("cannot open " + errFile.string());
  const int pid = startOrvane(args, emulatedMachineEnv(dir), STDIN_FILENO, out, err);
  ::close(err);
  Ended run;
  int status = 0;
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  run.err = readTextFile(errFile);
  return run;
}

std::string named(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

class FullOutputEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    full_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full_ < 0) GTEST_SKIP() << "no always-full device here";
  }
  void TearDown() override {
    if (full_ >= 0) ::close(full_);
  }
  TempDir dir_;
  int full_ = -1;
};

TEST_F(FullOutputEndToEnd, ACommandWhoseProductIsItsOutputSaysItCouldNotBeWrittenAndFails) {
  const std::string said = std::string("Error: standard output: ") + std::strerror(ENOSPC) + "\n";
  const std::vector<std::vector<std::string>> products = {
      {"status"},
      {"discover"},
      {"discover", "--filter", "T"},
      {"--help"},
      {"help", "watch"},
      {"--version"},
      {"--generate-completion-script", "bash"},
      {"--experimental-dump-help"},
  };
  for (const auto& args : products) {
    SCOPED_TRACE(named(args));
    const Ended run = runWithOutput(args, dir_.path(), full_);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, said);
  }
}

TEST_F(FullOutputEndToEnd, ALostReaderAClosedOutputAndOtherCommandsKeepTheirStatus) {
  // A pipe whose reader has gone before the first write, as `| head -c 10` leaves it.
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);
  const fs::path keys = dir_.path() / "keys.txt";
  const struct {
    std::vector<std::string> args;
    int out;
    int exitStatus;
    bool asRoot;  // a fan write
  } cases[] = {
      {{"status"}, gone[1], 0, false},
      {{"discover"}, gone[1], 0, false},
      {{"--help"}, gone[1], 0, false},
      {{"status"}, closed, 0, false},
      {{"discover", "--output", keys.string()}, full_, 0, false},
      {{"set"}, full_, 64, false},
      {{"watch", "--profile", "loud"}, full_, 64, false},
      {{"max"}, full_, 0, true},
      {{"auto"}, full_, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(named(c.args) + (c.out == closed  ? " >&-"
                                  : c.out == full_ ? " >/dev/full"
                                                   : " | gone"));
    if (c.asRoot && ::geteuid() != 0) continue;
    const Ended run = runWithOutput(c.args, dir_.path(), c.out);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.err.find("standard output"), std::string::npos) << run.err;
    if (c.exitStatus == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
  ::close(gone[1]);
  EXPECT_TRUE(readTextFile(keys).starts_with("Orvane Key Dump\n"));
}

}  // namespace
}  // namespace orvane::testing
