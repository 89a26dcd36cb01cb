#include "platform/posix/line_write_now.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace orvane::platform {
namespace {

// Both ends of a pipe, its write end blocking.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void fill() {
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (::write(fds[1], "x", 1) == 1) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  // What the read end holds now.
  std::string drain() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (long n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

TEST(WriteLineNow, APipeGetsWholeLinesOrNothing) {
  Pipe room;
  EXPECT_TRUE(writeLineNow(room.fds[1], "Orvane daemon: received: heartbeat"));
  EXPECT_EQ(room.drain(), "Orvane daemon: received: heartbeat\n");

  // Longer than one atomic write: cut before the last whole character that fits.
  const std::string longLine = std::string(PIPE_BUF - 2, 'a') + "\xc3\xa9";
  EXPECT_TRUE(writeLineNow(room.fds[1], longLine));
  const std::string cut = room.drain();
  EXPECT_TRUE(cut == std::string(PIPE_BUF - 2, 'a') + "\n") << cut.size() << " bytes";

  Pipe full;
  full.fill();
  EXPECT_FALSE(writeLineNow(full.fds[1], "Orvane daemon: received: heartbeat"));
}

}  // namespace
}  // namespace orvane::platform
