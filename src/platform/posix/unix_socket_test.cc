#include "platform/posix/unix_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "test_support.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A socket listening at a path of its own under /tmp, and one connection to it.
struct Connected {
  Connected() {
    EXPECT_EQ(bindUnixSocket(listener.fd(), path), std::error_code());
    EXPECT_TRUE(listenOnSocket(listener.fd(), 5));
    EXPECT_TRUE(connectUnixSocket(client.fd(), path));
    server = acceptConnection(listener.fd(), cancel.readEnd());
    EXPECT_TRUE(server.isOpen());
  }
  // Everything `fd` receives until the end of its stream.
  static std::string readToEnd(int fd) {
    std::string all;
    std::array<char, 4096> buffer;
    for (long n; (n = readOnce(fd, buffer)) > 0;) all.append(buffer.data(), std::size_t(n));
    return all;
  }

  testing::TempDir dir = testing::TempDir::forSockets();
  fs::path path = dir.path() / "s.sock";
  CancelPipe cancel;
  FileHandle listener = createUnixStreamSocket();
  FileHandle client = createUnixStreamSocket();
  FileHandle server;
};

TEST(UnixSocket, ExchangeOverABoundPath) {
  Connected c;
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(c.path)));
  EXPECT_EQ(writeOnce(c.client.fd(), "ping\n"), 5);
  std::array<char, 16> buffer{};
  EXPECT_EQ(readOnce(c.server.fd(), std::span(buffer.data(), 3)), 3);  // at most what is asked
  EXPECT_EQ(std::string(buffer.data()), "pin");
  EXPECT_EQ(readOnce(c.server.fd(), buffer), 2);
  EXPECT_EQ(writeOnce(c.server.fd(), "pong\n"), 5);
  c.server.close();
  EXPECT_EQ(Connected::readToEnd(c.client.fd()), "pong\n");

  const std::optional<PathIdentity> bound = identityOf(c.path);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(removePathIfStill(c.path, PathIdentity{bound->device, bound->inode + 1}));
  EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  EXPECT_TRUE(removePathIfStill(c.path, *bound));
  EXPECT_FALSE(identityOf(c.path));
}

TEST(UnixSocket, FailuresAreReported) {
  testing::TempDir dir = testing::TempDir::forSockets();
  const fs::path path = dir.path() / "s.sock";
  FileHandle s = createUnixStreamSocket();
  EXPECT_FALSE(connectUnixSocket(s.fd(), path));  // nothing there
  EXPECT_EQ(bindUnixSocket(s.fd(), dir.path() / "missing/s.sock"),
            std::make_error_code(std::errc::no_such_file_or_directory));
  {
    FileHandle stale = createUnixStreamSocket();
    ASSERT_EQ(bindUnixSocket(stale.fd(), path), std::error_code());
  }  // a socket file with nobody listening
  EXPECT_FALSE(connectUnixSocket(s.fd(), path));
  EXPECT_EQ(errno, ECONNREFUSED);
  FileHandle other = createUnixStreamSocket();
  EXPECT_EQ(bindUnixSocket(other.fd(), path), std::make_error_code(std::errc::address_in_use));
  EXPECT_TRUE(setPathMode(path, 0777));
  EXPECT_TRUE(removePath(path));
  EXPECT_FALSE(removePath(path));
  EXPECT_FALSE(setPathMode(path, 0777));
}

TEST(UnixSocket, AcceptEndsWhenCancelled) {
  testing::TempDir dir = testing::TempDir::forSockets();
  FileHandle listener = createUnixStreamSocket();
  ASSERT_EQ(bindUnixSocket(listener.fd(), dir.path() / "s.sock"), std::error_code());
  ASSERT_TRUE(listenOnSocket(listener.fd(), 5));
  CancelPipe cancel;
  ASSERT_TRUE(cancel.isOpen());
  cancel.signal();
  cancel.signal();
  EXPECT_FALSE(acceptConnection(listener.fd(), cancel.readEnd()).isOpen());
  EXPECT_EQ(errno, ECANCELED);
}

TEST(UnixSocket, ReadTimeLimitAndGoneReader) {
  Connected c;
  ASSERT_TRUE(setReadTimeLimit(c.server.fd(), 20ms));
  std::array<char, 16> buffer;
  EXPECT_EQ(readOnce(c.server.fd(), buffer), -1);  // nothing came within the limit
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  c.client.close();
  // The reader has gone: the write fails, and no broken-pipe signal ends the process.
  EXPECT_EQ(writeOnce(c.server.fd(), "lost\n"), -1);
  EXPECT_EQ(errno, EPIPE);
}

// The sending side ends: the other end reads the end of the stream and can still send.
// What it sent is read away up to the awaited byte, when one is given, then as long as
// more is waiting; the end of its stream, the byte cap or the time limit end it sooner.
// Rows that end without the limit have a minute of it: a drain that waited on the other
// end would run it out and say so.
TEST(UnixSocket, ShutDownSendingThenDrain) {
  struct Row {
    const char* name;
    std::string sent;
    std::optional<char> through;
    bool peerEnds;
    std::size_t cap;
    std::chrono::milliseconds limit;
    std::size_t drained;
    std::error_code error;
  };
  const auto timedOut = std::make_error_code(std::errc::timed_out);
  const auto overCap = std::make_error_code(std::errc::message_size);
  const std::string ten(10, 'x');
  constexpr std::size_t wide = 64 * 1024;
  const Row rows[] = {
      {"peer ends", std::string(1000, 'x'), std::nullopt, true, wide, 1min, 1000, {}},
      {"nothing, then the end", "", std::nullopt, true, wide, 1min, 0, {}},
      {"peer stays, nothing waiting", "", std::nullopt, false, wide, 1min, 0, {}},
      {"peer stays, bytes waiting", ten, std::nullopt, false, wide, 1min, 10, {}},
      {"no time left, bytes waiting", ten, std::nullopt, false, wide, 0ms, 10, {}},
      {"no time left, the awaited byte not yet", ten, '\n', false, wide, 0ms, 0, timedOut},
      {"peer stays, the awaited byte and more", "xxx\nyy", '\n', false, wide, 1min, 6, {}},
      {"peer stays, the awaited byte not yet", ten, '\n', false, wide, 20ms, 10, timedOut},
      {"peer ends before the awaited byte", ten, '\n', true, wide, 1min, 10, {}},
      {"over the cap", std::string(5000, 'x'), std::nullopt, true, 4096, 1min, 4096, overCap},
      {"over the cap before the awaited byte", std::string(5000, 'x') + "\n", '\n', false, 4096,
       1min, 4096, overCap},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connected c;
    EXPECT_FALSE(shutDownSending(c.server.fd()));
    EXPECT_EQ(Connected::readToEnd(c.client.fd()), "");
    ASSERT_EQ(writeOnce(c.client.fd(), row.sent), long(row.sent.size()));
    if (row.peerEnds) c.client.close();
    const Drained drained = drainReceived(c.server.fd(), row.through, row.cap, row.limit);
    EXPECT_EQ(drained.bytes, row.drained);
    EXPECT_EQ(drained.error, row.error) << drained.error.message();
  }
}

TEST(UnixSocket, ShutDownAndDrainOfWhatIsNoSocketFail) {
  CancelPipe pipe;
  pipe.signal();  // readable: the drain's read is made and fails
  EXPECT_EQ(shutDownSending(pipe.readEnd()), std::errc::not_a_socket);
  EXPECT_EQ(drainReceived(pipe.readEnd(), std::nullopt, 16, 1min).error, std::errc::not_a_socket);
}

}  // namespace
}  // namespace orvane::platform
