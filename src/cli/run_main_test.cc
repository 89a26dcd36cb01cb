// The exit path of a command whose product is its standard output: a write that fails (a
// full disk) is said and fails the run; a reader that has gone is no failure, and commands
// whose product lies elsewhere keep their status.
#include "cli/run_main.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "failing_stream.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

using testing::FailingBuffer;

struct Outcome {
  int status;
  std::string err;
};

Outcome runWithOutput(const std::vector<std::string>& args, std::streambuf& output,
                      testing::FakePlatform& fake) {
  std::ostream out(&output);
  std::ostringstream err;
  CommandContext ctx{fake.platform, EventLog(fake.platform), out, err};
  return {runMain(args, {}, ctx), err.str()};
}

const std::vector<std::vector<std::string>> products = {{"status"},
                                                        {"discover"},
                                                        {"discover", "--filter", "F"},
                                                        {"--help"},
                                                        {"help", "watch"},
                                                        {"set", "--help"},
                                                        {"--version"},
                                                        {"--generate-completion-script", "bash"},
                                                        {"--experimental-dump-help"}};

TEST(ProductOutput, AnOutputThatFailsIsSaidAndTheRunFails) {
  for (const std::size_t room : {std::size_t(0), std::size_t(5)}) {
    for (const auto& args : products) {
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : "") + ", room " +
                   std::to_string(room));
      testing::FakePlatform fake;
      FailingBuffer full(ENOSPC, room);
      const Outcome o = runWithOutput(args, full, fake);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, std::string("Error: standard output: ") + std::strerror(ENOSPC) + "\n");
      EXPECT_EQ(full.text().size(), room) << "it was written to, and took what it could";
    }
  }
}

TEST(ProductOutput, AReaderThatHasGoneIsNoFailure) {
  for (const auto& args : products) {
    SCOPED_TRACE(args[0]);
    testing::FakePlatform fake;
    FailingBuffer gone(EPIPE, 3);
    const Outcome o = runWithOutput(args, gone, fake);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(gone.text().size(), 3u);
  }
}

// Commands whose product is the fans, a file or a refusal keep their status when their
// lines cannot be written.
TEST(ProductOutput, OtherCommandsKeepTheirStatusWhenTheirLinesCannotBeWritten) {
  testing::TempDir dir;
  const fs::path keys = dir.path() / "keys.txt";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"max"}, 0},
      {{"set", "3000"}, 0},
      {{"auto"}, 0},
      {{"discover", "--output", keys.string()}, 0},
      {{"set"}, 64},                  // a parse error
      {{"watch", "-p", "loud"}, 64},  // a usage error of the command's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    testing::FakePlatform fake;
    fake.system.home = dir.path();
    FailingBuffer full(ENOSPC, 0);
    const Outcome o = runWithOutput(c.args, full, fake);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.find("standard output"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(testing::readTextFile(keys).starts_with("Orvane Key Dump\n"));
}

}  // namespace
}  // namespace orvane::cli
