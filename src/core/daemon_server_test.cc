#include "core/daemon_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "core/daemon_client.h"
#include "core/daemon_protocol.h"
#include "core/orvane_error.h"
#include "daemon_test_support.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DaemonServerSetUp, SocketOpenToEveryoneAndStaleFileReplaced) {
  TempDir root = TempDir::forSockets();
  fs::create_directories(root.path() / "tmp");
  FakePlatform fake(laptop({{}}, false));
  fake.system.systemRoot = root.path();
  const fs::path socket = root.path() / "tmp/orvane.sock";
  writeTextFile(socket, "stale");
  auto fans = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
  {
    DaemonServer server(fans, fake.platform);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));  // removed with the server
}

TEST(DaemonServerSetUp, BindFailureLeavesNothingBehind) {
  TempDir root;  // no "tmp" directory: the bind cannot succeed
  FakePlatform fake(laptop({{}}, false));
  fake.system.systemRoot = root.path();
  auto fans = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
  try {
    DaemonServer server(fans, fake.platform);
    FAIL() << "bind should fail";
  } catch (const OrvaneError& e) {
    EXPECT_EQ(e.kind(), OrvaneError::Kind::writeFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to write SMC key: bind() failed: " +
                                         std::to_string(ENOENT) + ". Run with sudo.");
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(DaemonServerSetUp, StopLeavesASocketBoundThereSince) {
  LiveDaemon d;
  d.start();
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(d.socket)));
  // Another daemon took the path over while this one was stuck.
  fs::remove(d.socket);
  platform::FileHandle other = platform::createUnixStreamSocket();
  ASSERT_EQ(platform::bindUnixSocket(other.fd(), d.socket), std::error_code());
  EXPECT_TRUE(d.server->shutDown());
  d.server.reset();
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(d.socket)));
}

// The stop hands back through a FanControl of its own: its line goes to the event log that
// the server's fans write to, and to no other.
TEST(DaemonServerStop, HandBackIsLoggedWhereTheServersFanWritesAre) {
  LiveDaemon d;
  fs::create_directories(d.fake.system.home);
  QXLogger events(d.root.path() / "events", d.clock);
  d.server.reset();
  d.fanControl = std::make_shared<FanControl>(d.fake.platform, events);
  d.server = std::make_unique<DaemonServer>(d.fanControl, d.fake.platform);
  d.start();
  ASSERT_EQ(d.exchange("max\n"), "ok\n");
  ASSERT_EQ(d.modes(), (std::vector<std::string>{"manual", "manual"}));
  EXPECT_TRUE(d.server->shutDown());
  EXPECT_EQ(d.modes(), (std::vector<std::string>{"auto", "auto"}));
  const auto lines = eventLogEntries(d.root.path() / "events");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[FAN] Reset to Apple defaults");
  EXPECT_TRUE(fs::is_empty(d.fake.system.home)) << "a line went to another log";
  d.server.reset();  // before `events`
}

TEST(DaemonServerStart, LogsAndRegistersForPower) {
  LiveDaemon d;
  d.start();
  const std::string socket = d.socket.string();
  EXPECT_EQ(d.logLines(),
            (std::vector<std::string>{"Orvane daemon: listening on " + socket,
                                      "Orvane daemon: registered for wake notifications"}));
  EXPECT_TRUE(d.fake.power.registered());
  d.fake.power.askSleep(42);
  d.fake.power.deliverPending();
  EXPECT_EQ(d.fake.power.allowed(), (std::vector<std::intptr_t>{42, 42}));
}

TEST(DaemonServerStart, FailedPowerRegistrationIsLoggedAndServingGoesOn) {
  LiveDaemon d;
  d.fake.power.setRegistrationWorks(false);
  d.start();
  EXPECT_TRUE(d.logged("Orvane daemon: failed to register for power notifications"));
  EXPECT_EQ(d.exchange("heartbeat\n"), "ok\n");
}

// Every request of the command table and its edge cases, with the reply and the record
// it leaves ("-" for none).
TEST(DaemonServerProtocol, CommandTable) {
  struct Row {
    std::string request;
    std::string reply;
    std::string lastCommand;  // after the request, from a record holding "max"
  };
  const std::string outOfRange = OrvaneError::rpmOutOfRange(99999.0f, 1200.0f, 7826.0f).what();
  const std::vector<Row> rows = {
      {"max\n", "ok\n", "max"},
      {"auto\n", "ok\n", "-"},
      {"set 2500\n", "ok\n", "set 2500"},
      {"set  2500\n", "ok\n", "set  2500"},
      {"set 2500 extra\n", "ok\n", "set 2500 extra"},
      {"set 0x1p11\n", "ok\n", "set 0x1p11"},
      {" \t set 3000 \r\n", "ok\n", "set 3000"},
      {"set\n", "error: usage: set <rpm>\n", "max"},
      {"set fast\n", "error: usage: set <rpm>\n", "max"},
      {"set nan\n", "error: usage: set <rpm>\n", "max"},
      {"set inf\n", "error: usage: set <rpm>\n", "max"},
      {"set 99999\n", "error: " + outOfRange + "\n", "max"},
      {"heartbeat\n", "ok\n", "max"},
      {"MAX\n", "error: unknown command 'MAX'\n", "max"},
      {"   \n", "error: unknown command ''\n", "max"},
      {"set\t2500\n", "error: unknown command 'set\t2500'\n", "max"},
      {"\xff\xfe\n", "error: unknown command ''\n", "max"},
      // Line breaks inside the text are escaped, so the reply stays one line; any other
      // byte, a backslash included, is echoed as it came.
      {"max\nOrvane daemon: forged\n", "error: unknown command 'max\\nOrvane daemon: forged'\n",
       "max"},
      {"a\rb\\n\x01z\n", "error: unknown command 'a\\rb\\n\x01z'\n", "max"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    LiveDaemon d;
    d.start();
    ASSERT_EQ(d.exchange("max\n"), "ok\n");
    ASSERT_EQ(d.server->record().lastCommand, "max");
    d.clock.advance(1s);
    EXPECT_EQ(d.exchange(row.request), row.reply);
    const auto record = d.server->record();
    EXPECT_EQ(record.lastCommand.value_or("-"), row.lastCommand);
    if (row.lastCommand == "-") {
      EXPECT_FALSE(record.lastHeartbeat);
      EXPECT_EQ(d.modes(), (std::vector<std::string>{"auto", "auto"}));
    } else {
      ASSERT_TRUE(record.lastHeartbeat);
      // Successful max, set and heartbeat stamp the record anew; the rest leave it.
      const bool stamped = row.reply == "ok\n";
      EXPECT_EQ(*record.lastHeartbeat, d.clock.now() - (stamped ? 0s : 1s));
    }
  }
}

TEST(DaemonServerProtocol, HeartbeatWithoutCommandKeepsTimeOnly) {
  LiveDaemon d;
  d.start();
  EXPECT_EQ(d.exchange("heartbeat\n"), "ok\n");
  EXPECT_FALSE(d.server->record().lastCommand);
  EXPECT_EQ(d.server->record().lastHeartbeat, d.clock.now());
}

TEST(DaemonServerProtocol, StatusIsCompactJsonAndNoHeartbeat) {
  LiveDaemon d;
  d.start();
  const std::string reply = d.exchange("status\n");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\n');
  const std::string json = reply.substr(0, reply.size() - 1);
  EXPECT_EQ(json.find_first_of("\n "), std::string::npos);
  auto parsed = nlohmann::json::parse(json);
  ASSERT_EQ(parsed["fans"].size(), 2u);
  EXPECT_EQ(parsed["fans"][0]["mode"], "auto");
  EXPECT_TRUE(parsed["fans"][0].contains("actual_rpm"));
  EXPECT_FALSE(d.server->record().lastHeartbeat);
}

TEST(DaemonServerProtocol, FailedFanOperationLeavesRecord) {
  LiveDaemon d;
  d.start();
  ASSERT_EQ(d.exchange("max\n"), "ok\n");
  d.breakFanCount(true);
  const std::string fnum = OrvaneError::readFailed("FNum").what();
  EXPECT_EQ(d.exchange("auto\n"), "error: " + fnum + "\n");
  EXPECT_EQ(d.exchange("status\n"), "error: " + fnum + "\n");
  EXPECT_EQ(d.server->record().lastCommand, "max");
}

// A "max" or "set" refused part way (fan 0 taken and set, fan 1's target refused) hands
// back at once what it took and says so; the record is then that of automatic control.
// Fans that an earlier "max" took stay with it, and so does the record.
TEST(DaemonServerProtocol, TakeRefusedPartWayIsHandedBackAtOnce) {
  const std::string error = "error: " + std::string(OrvaneError::writeFailed("F1Tg").what());
  for (const char* request : {"set 3000\n", "max\n"}) {
    for (const bool maxBefore : {false, true}) {
      SCOPED_TRACE(std::string(request) + (maxBefore ? " after max" : ""));
      LiveDaemon d;
      d.start();
      if (maxBefore) {
        ASSERT_EQ(d.exchange("max\n"), "ok\n");
      }
      d.refuseWrites("F1Tg", true);
      if (maxBefore) {
        EXPECT_EQ(d.exchange(request), error + "\n");
        EXPECT_EQ(d.modes(), (std::vector<std::string>{"manual", "manual"}));
        EXPECT_EQ(d.server->record().lastCommand, "max");
      } else {
        EXPECT_EQ(d.exchange(request), error + " The fans were handed back to the system.\n");
        EXPECT_EQ(d.modes(), (std::vector<std::string>{"auto", "auto"}));
        EXPECT_FALSE(d.server->record().lastCommand);
        EXPECT_FALSE(d.server->record().lastHeartbeat);
      }
    }
  }
}

TEST(DaemonServerProtocol, LongRequestIsCutAt255Bytes) {
  LiveDaemon d;
  d.start();
  const std::string head = "set 2500 ";
  EXPECT_EQ(d.exchange(head + std::string(291, 'x') + "\n"), "ok\n");
  EXPECT_EQ(d.server->record().lastCommand, head + std::string(255 - head.size(), 'x'));

  // The cut falls inside a two-byte character: not UTF-8, so an empty command.
  EXPECT_EQ(d.exchange("max" + std::string(251, ' ') + "\xc3\xa9" + std::string(40, 'y') + "\n"),
            "error: unknown command ''\n");
}

// A request longer than the one read still gets its whole reply, then the end of the
// stream: closing over the unread rest would reset the connection, and a reset can drop
// the reply on its way.
TEST(DaemonServerProtocol, RequestLongerThanTheReadGetsItsWholeReply) {
  LiveDaemon d;
  d.start();
  const std::string reply = "error: unknown command '" + std::string(maxRequestBytes, 'x') + "'\n";
  for (const std::size_t size : {256, 300, 65536}) {
    SCOPED_TRACE(size);
    bool reset = true;
    EXPECT_EQ(d.exchange(std::string(size - 1, 'x') + "\n", false, &reset), reply);
    EXPECT_FALSE(reset);
  }
  EXPECT_EQ(d.exchange("heartbeat\n"), "ok\n");
}

// A heartbeat from a second client is answered while the `first` still holds its end
// open, and the daemon is done with the first: its connection ended cleanly, not in a reset.
void expectNextServedAndFirstEnded(const std::filesystem::path& socket, int first) {
  platform::FileHandle next = platform::createUnixStreamSocket();
  ASSERT_TRUE(platform::connectUnixSocket(next.fd(), socket));
  platform::setReadTimeLimit(next.fd(), std::chrono::minutes(1));  // a hang fails instead
  platform::writeOnce(next.fd(), "heartbeat\n");
  std::array<char, 16> buffer{};
  ASSERT_EQ(platform::readOnce(next.fd(), buffer), 3);
  EXPECT_EQ(std::string(buffer.data()), "ok\n");
  EXPECT_EQ(platform::readOnce(first, buffer), 0) << std::strerror(errno);
}

// A client that has had its reply and keeps its end open holds up no one, whatever it
// sent: what the one read left (the rest of a request, however it comes in, or bytes after
// the line) is read away and the connection closed, without a reset. A line sent in pieces
// gets its reply once its first piece is read, and its rest is awaited up to the line feed,
// or the end of the stream of a client that sent none. The request limit is an hour, so a
// daemon that waited on such a client would leave the heartbeat behind it unanswered, and
// that client's read fails after a minute instead; one that closed before the rest came
// fails the client's write of it.
TEST(DaemonServerProtocol, ClientKeepingItsConnectionAfterTheReplyHoldsUpNoOne) {
  struct Row {
    const char* name;
    std::string request;
    std::string rest;  // sent once the reply has come, while the daemon reads the request
    std::string reply;
    bool endsSending = false;  // the client ends its stream after the request
  };
  const std::string cutX = "error: unknown command '" + std::string(maxRequestBytes, 'x') + "'\n";
  const Row rows[] = {
      {"one line", "heartbeat\n", "", "ok\n"},
      {"a line, then more than the read took", "heartbeat\n" + std::string(400, 'y'), "",
       "error: unknown command 'heartbeat\\n" + std::string(maxRequestBytes - 10, 'y') + "'\n"},
      {"a long request", std::string(299, 'x') + "\n", "", cutX},
      {"64 KiB", std::string(65535, 'x') + "\n", "", cutX},
      {"a long request still coming in", std::string(300, 'x'), std::string(300, 'x') + "\n", cutX},
      {"a line, then its line feed", "heartbeat", "\n", "ok\n"},
      {"a long line in two pieces", std::string(200, 'x'), std::string(99, 'x') + "\n",
       "error: unknown command '" + std::string(200, 'x') + "'\n"},
      {"a line with no line feed, then the end", "heartbeat", "", "ok\n", true},
  };
  LiveDaemon d({{}, {}}, DaemonServer::Options{std::chrono::hours(1)});
  d.start();
  // The rest of a request that is still coming in races the close of a daemon that stops
  // reading at its first look: rounds make a lost race show.
  for (int round = 0; round < 20; ++round) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      platform::FileHandle lazy = platform::createUnixStreamSocket();
      ASSERT_TRUE(platform::connectUnixSocket(lazy.fd(), d.socket));
      platform::setReadTimeLimit(lazy.fd(), std::chrono::minutes(1));  // a hang fails instead
      ASSERT_EQ(platform::writeOnce(lazy.fd(), row.request), long(row.request.size()));
      if (row.endsSending) {
        ASSERT_FALSE(platform::shutDownSending(lazy.fd()));
      }
      std::string reply;
      std::array<char, 4096> buffer;
      for (long n;
           reply.size() < row.reply.size() && (n = platform::readOnce(lazy.fd(), buffer)) > 0;)
        reply.append(buffer.data(), std::size_t(n));
      ASSERT_EQ(reply, row.reply);
      if (!row.rest.empty()) {
        ASSERT_EQ(platform::writeOnce(lazy.fd(), row.rest), long(row.rest.size()));
      }

      expectNextServedAndFirstEnded(d.socket, lazy.fd());
    }
  }
}

// The request's time runs from the accept, for the wait for the rest of a line too: a piece
// that came as the time ran out (the clock reaches the limit while the daemon logs it) is
// answered, and the rest is not awaited afresh, so the next client is served while the
// first keeps its end open and never sends its line feed. The limit is an hour: a daemon
// that waited for the rest anew would leave the next client's read to fail after a minute.
TEST(DaemonServerProtocol, TheRestOfALineIsAwaitedOnlyForWhatIsLeftOfItsTime) {
  LiveDaemon d({{}, {}}, DaemonServer::Options{std::chrono::hours(1)});
  d.fake.systemLog.afterWrite = [&](const std::string& line) {
    if (line == "Orvane daemon: received: status") d.clock.advance(std::chrono::hours(1));
  };
  d.start();
  platform::FileHandle late = platform::createUnixStreamSocket();
  ASSERT_TRUE(platform::connectUnixSocket(late.fd(), d.socket));
  platform::setReadTimeLimit(late.fd(), std::chrono::minutes(1));  // a hang fails instead
  ASSERT_EQ(platform::writeOnce(late.fd(), "status"), 6);
  std::string reply;
  std::array<char, 4096> buffer;
  for (long n; !reply.ends_with('\n') && (n = platform::readOnce(late.fd(), buffer)) > 0;)
    reply.append(buffer.data(), std::size_t(n));
  ASSERT_TRUE(reply.starts_with("{\"")) << reply;

  expectNextServedAndFirstEnded(d.socket, late.fd());
}

TEST(DaemonServerProtocol, EmptyConnectionGetsNoReplyAndNoLogLine) {
  LiveDaemon d;
  d.start();
  const auto before = d.logLines().size();
  EXPECT_EQ(d.exchange(""), "");  // the other end closed without a word
  EXPECT_TRUE(OrvaneDaemon::isRunning(d.fake.platform));
  EXPECT_EQ(d.exchange("heartbeat\n"), "ok\n");
  const auto lines = d.logLines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "Orvane daemon: received: heartbeat");
}

TEST(DaemonServerProtocol, ClientGoneBeforeReplyDoesNotEndDaemon) {
  LiveDaemon d;
  d.start();
  for (int i = 0; i < 20; ++i) d.exchange("status\n", /*closeEarly=*/true);
  EXPECT_EQ(d.exchange("max\n"), "ok\n");
  EXPECT_TRUE(d.logged("Orvane daemon: received: status"));
}

// Clients that connect and send nothing are served one at a time like any other: each is
// dropped once the request limit has run out, however long the reply may take, so six of
// them hold up a heartbeat behind them only briefly. So is one that took its reply and
// stays connected.
TEST(DaemonServerProtocol, SilentClientsHoldUpOthersOnlyForTheRequestLimit) {
  LiveDaemon d({{}, {}}, DaemonServer::Options{100ms, std::chrono::hours(1)});
  d.start();
  platform::FileHandle lingering = platform::createUnixStreamSocket();
  ASSERT_TRUE(platform::connectUnixSocket(lingering.fd(), d.socket));
  platform::writeOnce(lingering.fd(), "heartbeat\n");
  std::vector<platform::FileHandle> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(platform::createUnixStreamSocket());
    ASSERT_TRUE(platform::connectUnixSocket(silent.back().fd(), d.socket));
  }
  // Served while the silent clients still hold their connections: their time ran out.
  platform::FileHandle client = platform::createUnixStreamSocket();
  ASSERT_TRUE(platform::connectUnixSocket(client.fd(), d.socket));
  platform::setReadTimeLimit(client.fd(), std::chrono::minutes(1));  // a hang fails instead
  platform::writeOnce(client.fd(), "heartbeat\n");
  std::array<char, 16> buffer{};
  EXPECT_EQ(platform::readOnce(client.fd(), buffer), 3);
  EXPECT_EQ(std::string(buffer.data()), "ok\n");
  for (auto& s : silent)
    EXPECT_EQ(platform::readOnce(s.fd(), buffer), 0);  // hung up on, without a reply
  buffer = {};
  EXPECT_EQ(platform::readOnce(lingering.fd(), buffer), 3);
  EXPECT_EQ(std::string(buffer.data()), "ok\n");
  EXPECT_EQ(platform::readOnce(lingering.fd(), buffer), 0);
}

// The watchdog and the wake path against the step clock: "max" at 0 s, looks at 5, 10,
// 15, 20 s after start.
class DaemonServerWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.start();
    ASSERT_EQ(d_.exchange("max\n"), "ok\n");
    ASSERT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
  }
  // Moves the clock on by `seconds` in steps of 5 s, letting each look finish.
  void pass(int seconds, int sleepers = 1) {
    for (int s = 0; s < seconds; s += 5) {
      d_.clock.advance(5s);
      d_.clock.settle(sleepers);
    }
  }
  static constexpr const char* timeoutLine =
      "Orvane daemon: heartbeat timeout \u2014 resetting fans to auto";
  LiveDaemon d_;
};

TEST_F(DaemonServerWatchdog, ResetsAtFirstLookMoreThan15sAfterMax) {
  pass(15);  // the look at 15 s sees exactly 15 s: no reset
  EXPECT_FALSE(d_.logged(timeoutLine));
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
  pass(5);
  EXPECT_EQ(d_.countLogged(timeoutLine), 1);
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
  EXPECT_FALSE(d_.server->record().lastCommand);
  EXPECT_FALSE(d_.server->record().lastHeartbeat);
  pass(30);
  EXPECT_EQ(d_.countLogged(timeoutLine), 1);
}

TEST_F(DaemonServerWatchdog, HeartbeatsEvery10sKeepFansUp) {
  for (int i = 0; i < 6; ++i) {
    pass(10);
    ASSERT_EQ(d_.exchange("heartbeat\n"), "ok\n");
    ASSERT_EQ(d_.exchange("status\n").front(), '{');  // not a heartbeat
  }
  EXPECT_FALSE(d_.logged(timeoutLine));
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
}

// Holds the next SMC read, and the thread making it, until released; later reads pass.
class HeldRead {
 public:
  explicit HeldRead(platform::EmulatedSMC& smc) : smc_(smc) {
    smc_.setOnRead([this](platform::EmulatedMachine&) {
      std::unique_lock lock(mu_);
      if (state_ == State::armed) {
        state_ = State::holding;
        cv_.notify_all();
        cv_.wait(lock, [&] { return state_ == State::released; });
      }
      return false;
    });
  }
  ~HeldRead() {
    release();
    smc_.setOnRead({});
  }
  bool waitUntilHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return state_ == State::holding; });
  }
  void release() {
    std::lock_guard lock(mu_);
    state_ = State::released;
    cv_.notify_all();
  }

 private:
  enum class State { armed, holding, released };
  platform::EmulatedSMC& smc_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::armed;
};

// A "set" holds the SMC lock (stopped at its first SMC read) while the watchdog looks, 20 s
// after "max": the look finds the record overdue, but the "set" is answered before the
// watchdog has the lock. That "ok" stands; the fans stay as set until the "set" itself is
// more than 15 s old.
TEST_F(DaemonServerWatchdog, CommandAnsweredWhileTheWatchdogLooksStands) {
  pass(15);
  d_.clock.advance(4s);
  std::future<std::string> reply;
  HeldRead held(d_.fake.smc);
  reply = std::async(std::launch::async, [&] { return d_.exchange("set 3000\n"); });
  ASSERT_TRUE(held.waitUntilHolding());
  const std::uint64_t readings = d_.clock.readings();
  d_.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return d_.clock.readings() > readings; }));  // it looked
  held.release();
  EXPECT_EQ(reply.get(), "ok\n");
  d_.clock.settle(1);  // the look is over
  EXPECT_FALSE(d_.logged(timeoutLine));
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
  EXPECT_EQ(d_.server->record().lastCommand, "set 3000");
  EXPECT_EQ(d_.server->record().lastHeartbeat, d_.clock.now());

  pass(15);  // the look at 35 s sees the "set" exactly 15 s old
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
  pass(5);
  EXPECT_EQ(d_.countLogged(timeoutLine), 1);
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
  EXPECT_FALSE(d_.server->record().lastCommand);
}

// The ways a hand-back fails: the fan count unreadable, a mode key refusing its write.
struct HandBackFault {
  const char* name;
  void (*set)(LiveDaemon&, bool);
  std::string error;
};
const HandBackFault handBackFaults[] = {
    {"FanCountUnreadable", [](LiveDaemon& d, bool on) { d.breakFanCount(on); },
     OrvaneError::readFailed("FNum").what()},
    {"ModeWriteRefused", [](LiveDaemon& d, bool on) { d.refuseWrites("F0md", on); },
     OrvaneError::writeFailed("F0md").what()},
};
void PrintTo(const HandBackFault& fault, std::ostream* os) { *os << fault.name; }

class DaemonServerHandBackFault : public DaemonServerWatchdog,
                                  public ::testing::WithParamInterface<HandBackFault> {};

TEST_P(DaemonServerHandBackFault, AutoAnswersTheErrorAndKeepsTheRecord) {
  GetParam().set(d_, true);
  EXPECT_EQ(d_.exchange("auto\n"), "error: " + GetParam().error + "\n");
  EXPECT_EQ(d_.modes()[0], "manual");
  EXPECT_EQ(d_.server->record().lastCommand, "max");  // the watchdog still acts on it
}

TEST_P(DaemonServerHandBackFault, FailedResetIsRetriedEvery5s) {
  GetParam().set(d_, true);
  pass(20);
  const std::string failed =
      "Orvane daemon: watchdog reset failed: " + GetParam().error + ", will retry";
  EXPECT_EQ(d_.countLogged(failed), 1);
  pass(10);
  EXPECT_EQ(d_.countLogged(failed), 3);
  EXPECT_EQ(d_.server->record().lastCommand, "max");
  EXPECT_EQ(d_.modes()[0], "manual");
  GetParam().set(d_, false);
  pass(5);
  EXPECT_EQ(d_.countLogged(failed), 3);
  EXPECT_EQ(d_.countLogged(timeoutLine), 4);
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
  EXPECT_FALSE(d_.server->record().lastCommand);
}

INSTANTIATE_TEST_SUITE_P(, DaemonServerHandBackFault, ::testing::ValuesIn(handBackFaults),
                         [](const auto& p) { return std::string(p.param.name); });

// After the daemon's stop has handed the fans back, its watchdog and a pending wake
// re-apply say nothing more: no timeout, no failure.
TEST_F(DaemonServerWatchdog, AfterTheStopTheWatchdogAndTheWakeSayNothing) {
  d_.fake.power.wake();
  d_.fake.power.deliverPending();
  ASSERT_TRUE(d_.server->shutDown());
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
  pass(20);
  d_.clock.settle(1);
  for (const auto& line : d_.logLines()) {
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    EXPECT_NE(line, timeoutLine);
  }
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
}

TEST_F(DaemonServerWatchdog, WakeReappliesAfter2s) {
  // Something else handed the fans back while the machine slept.
  ASSERT_EQ(d_.exchange("set 3000\n"), "ok\n");
  d_.fanControl->resetAuto();
  d_.fake.power.wake();
  d_.fake.power.deliverPending();
  EXPECT_TRUE(d_.logged("Orvane daemon: woke \u2014 re-applying: set 3000"));
  d_.clock.settle(2);  // the watchdog and the delayed item
  d_.clock.advance(1s);
  d_.clock.settle(2);
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
  d_.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return d_.logged("Orvane daemon: re-applied after wake"); }));
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"manual", "manual"}));
  auto m = d_.fake.smc.machine();
  EXPECT_EQ(keyFloatValue(*m.find("F1Tg")), 3000.0f);
  // The wake refreshed nothing: the record is as "set" left it.
  EXPECT_EQ(d_.server->record().lastHeartbeat, d_.clock.now() - 2s);
}

TEST_F(DaemonServerWatchdog, AutoWithin2sOfWakeCancelsReapplication) {
  d_.fake.power.wake();
  d_.fake.power.deliverPending();
  d_.clock.settle(2);
  d_.clock.advance(1s);
  d_.clock.settle(2);
  ASSERT_EQ(d_.exchange("auto\n"), "ok\n");
  d_.clock.advance(1s);
  ASSERT_TRUE(
      eventually([&] { return d_.logged("Orvane daemon: nothing to re-apply after wake"); }));
  EXPECT_FALSE(d_.logged("Orvane daemon: re-applied after wake"));
  EXPECT_EQ(d_.modes(), (std::vector<std::string>{"auto", "auto"}));
}

TEST(DaemonServerWake, NothingRecordedNothingScheduled) {
  LiveDaemon d;
  d.start();
  d.fake.power.wake();
  d.fake.power.deliverPending();
  EXPECT_TRUE(d.logged("Orvane daemon: woke \u2014 no profile to re-apply"));
  d.clock.settle(1);  // only the watchdog waits
}

}  // namespace
}  // namespace orvane::testing
