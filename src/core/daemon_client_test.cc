/*
 * Tests DaemonClient against real Unix sockets inside a temporary system root. OneShotServer plays
 * the daemon for one exchange. The fixture points the fake platform's root at the temporary
 * directory and gives it this process's user id. Cases cover reply parsing, a missing or stale
 * daemon and a silent hang-up. They also cover the request text of each fan command, refusing
 * unsendable RPMs before connecting, and refusing a listener that a forked child runs as another
 * user.
 */
#include "core/daemon_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "daemon_test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A listener at the daemon's socket path that serves one connection: records the
// request, answers with `reply` (or hangs up without a word when `reply` is empty).
class OneShotServer {
 public:
  // Binding and listening finish before the thread starts, so a client may connect as soon as the
  // object exists; a truthy bind result counts as failure.
  OneShotServer(const fs::path& path, std::string reply) {
    listener = platform::createUnixStreamSocket();
    if (platform::bindUnixSocket(listener.fd(), path) ||
        !platform::listenOnSocket(listener.fd(), 5))
      throw std::runtime_error("cannot listen");
    thread = std::thread([this, reply] {
      // The cancel pipe's read end lets the destructor's signal end a wait that no client ever
      // satisfies; the closed handle that results then ends the thread.
      platform::FileHandle c = platform::acceptConnection(listener.fd(), cancel.readEnd());
      if (!c.isOpen()) return;
      std::array<char, 512> buffer;
      long n = platform::readOnce(c.fd(), buffer);
      if (n > 0) request.assign(buffer.data(), std::size_t(n));
      // With an empty reply nothing is written, and the connection closes when the lambda returns,
      // which the client sees as a hang-up.
      if (!reply.empty()) platform::writeOnce(c.fd(), reply);
    });
  }
  ~OneShotServer() {
    // Signalling first lets a server that nobody connected to still finish, so the join cannot
    // block forever.
    cancel.signal();
    thread.join();
  }
  std::string received() {
    // Joining makes the recorded request complete before it is read; the no-op thread that
    // replaces it keeps the destructor's join valid.
    thread.join();
    thread = std::thread([] {});
    return request;
  }

  platform::FileHandle listener;
  platform::CancelPipe cancel;
  std::string request;
  std::thread thread;
};

class DaemonClientTest : public ::testing::Test {
 protected:
  DaemonClientTest() {
    // Creates tmp so that the client's resolved socket path, root/tmp/orvane.sock, matches the one
    // the servers bind; the real euid makes the peer check accept them.
    fs::create_directories(root_.path() / "tmp");
    fake_.system.systemRoot = root_.path();
    fake_.system.uid = ::geteuid();
    socket_ = root_.path() / "tmp/orvane.sock";
  }
  // Declaration order matters: client_ takes fake_.platform, so fake_ must be constructed first.
  TempDir root_ = TempDir::forSockets();
  FakePlatform fake_;
  fs::path socket_;
  DaemonClient client_{fake_.platform};
};

template <class F>
DaemonError caught(F f) {
  // Returns the DaemonError that f throws; when f returns normally, the runtime_error makes the
  // test fail instead.
  try {
    f();
  } catch (const DaemonError& e) {
    return e;
  }
  throw std::runtime_error("no DaemonError thrown");
}

TEST_F(DaemonClientTest, Replies) {
  struct Row {
    std::string reply;
    std::string text;
    bool error;
  };
  // Surrounding whitespace is trimmed, only a lowercase "error:" prefix marks an error and its
  // text is trimmed too, and inner line feeds survive.
  const std::vector<Row> rows = {
      {"ok\n", "ok", false},
      {"  ok \t\n", "ok", false},
      {"{\"fans\":[]}\n", "{\"fans\":[]}", false},
      {"error:   bad thing \t \n", "bad thing", true},
      {"error: two\nlines\n", "two\nlines", true},
      {"error:\n", "", true},
      {"ERROR: shouted\n", "ERROR: shouted", false},
      {"\xff\xfe ok\n", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    // Clears the previous row's socket file so the next bind can succeed.
    fs::remove(socket_);
    OneShotServer server(socket_, row.reply);
    if (row.error) {
      DaemonError e = caught([&] { client_.send("status"); });
      EXPECT_EQ(e.kind(), DaemonError::Kind::commandFailed);
      EXPECT_EQ(e.text(), row.text);
      EXPECT_EQ(std::string(e.what()), "Daemon error: " + row.text);
    } else {
      EXPECT_EQ(client_.send("status"), row.text);
    }
    EXPECT_EQ(server.received(), "status\n");
  }
}

TEST_F(DaemonClientTest, NoDaemon) {
  // With no socket file at all, nothing counts as running.
  EXPECT_FALSE(OrvaneDaemon::isRunning(fake_.platform));
  DaemonError e = caught([&] { client_.send("max"); });
  EXPECT_EQ(e.kind(), DaemonError::Kind::notRunning);
  EXPECT_STREQ(e.what(), "Orvane daemon is not running. Run: sudo orvane install");
  { OneShotServer gone(socket_, "ok\n"); }  // its file stays behind, nobody listens
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_FALSE(OrvaneDaemon::isRunning(fake_.platform));
  EXPECT_EQ(caught([&] { client_.send("max"); }).kind(), DaemonError::Kind::notRunning);
}

TEST_F(DaemonClientTest, HangUpWithoutReplyIsConnectionFailure) {
  // The empty reply makes the server hang up silently, so the client's read returns zero.
  OneShotServer server(socket_, "");
  DaemonError e = caught([&] { client_.send("heartbeat"); });
  EXPECT_EQ(e.kind(), DaemonError::Kind::connectionFailed);
  EXPECT_STREQ(e.what(), "Failed to connect to daemon socket");
}

TEST_F(DaemonClientTest, ExecuteRequestTexts) {
  struct Row {
    FanCommand command;
    std::string request;
  };
  // Whole-number truncation toward zero, with negatives sent as they are and -0.5 sent without a
  // minus sign.
  const std::vector<Row> rows = {
      {FanCommand::setMax(), "max\n"},
      {FanCommand::resetAuto(), "auto\n"},
      {FanCommand::setRPM(900.9f), "set 900\n"},
      {FanCommand::setRPM(-0.5f), "set 0\n"},
      {FanCommand::setRPM(-1500.7f), "set -1500\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    fs::remove(socket_);
    // Any reply that is not an error is dropped by execute.
    OneShotServer server(socket_, "{\"fans\":[]}\n");  // any reply but an error is dropped
    client_.execute(row.command);
    EXPECT_EQ(server.received(), row.request);
  }
}

TEST_F(DaemonClientTest, ExecuteRefusesUnsendableRPMBeforeConnecting) {
  // No listener: a connection attempt would fail with notRunning instead.
  for (float rpm : {std::nanf(""), std::numeric_limits<float>::infinity(), -1e30f}) {
    DaemonError e = caught([&] { client_.execute(FanCommand::setRPM(rpm)); });
    EXPECT_EQ(e.kind(), DaemonError::Kind::commandFailed);
    EXPECT_EQ(e.text(), "usage: set <rpm>");
  }
}

TEST_F(DaemonClientTest, ListenerOfAnotherUserIsRefused) {
  // A child listens as another user (nobody, when we are asRoot; otherwise ourselves while
  // the client believes it runs as someone else).
  const bool asRoot = ::geteuid() == 0;
  // When not root, the fake uid becomes one more than the real one, so this process's own listener
  // counts as another user's.
  if (!asRoot) fake_.system.uid = ::geteuid() + 1;
  fs::permissions(socket_.parent_path(), fs::perms::all);  // nobody binds there
  // The child writes one byte here once it listens, so the parent never connects before there is a
  // listener.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes 2 and 3 tell a failed setuid apart from a failed bind or listen.
    if (asRoot && ::setuid(65534) != 0) ::_exit(2);
    platform::FileHandle l = platform::createUnixStreamSocket();
    if (platform::bindUnixSocket(l.fd(), socket_) || !platform::listenOnSocket(l.fd(), 5))
      ::_exit(3);
    [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    platform::FileHandle c(::accept(l.fd(), nullptr, nullptr));
    std::array<char, 64> buffer;
    long n = platform::readOnce(c.fd(), buffer);
    // Exit status 0 only when no request arrived before the client hung up.
    ::_exit(n == 0 ? 0 : 4);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is closed, so if the child exits without listening this read returns
  // zero instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not listen";
  ::close(ready[0]);
  // The peer check fails after connect, so the client closes without writing and the child's read
  // returns zero.
  DaemonError e = caught([&] { client_.send("max"); });
  EXPECT_EQ(e.kind(), DaemonError::Kind::connectionFailed);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child saw the connection close without a request.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orvane::testing
