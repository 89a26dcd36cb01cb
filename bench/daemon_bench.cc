// The daemon's accept loop against a bare Unix-socket server that answers "ok" to each
// connection, in one process: sequential requests per second and p99 latency for
// "heartbeat" and "status". Prints one line per run.
//   ./build/default/daemon_bench [requests]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon_server.h"
#include "core/fan_control.h"
#include "fan_test_support.h"
#include "platform/posix/unix_socket.h"
#include "test_support.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// The daemon's lines are dropped: the figures are the server's, not the log's.
class DiscardingLog final : public platform::SystemLog {
 public:
  // Every line the daemon logs is dropped here; main points the fake platform's system log at this
  // object.
  void write(const std::string&) override {}
};

// Answers "ok" to every connection: one read, one write, close.
class BareServer {
 public:
  // The listener needs a backlog of 5. A true result from bindUnixSocket or a false one from
  // listenOnSocket throws before the accept thread exists, so a failed constructor leaves no
  // thread to join.
  explicit BareServer(const fs::path& path) {
    listener_ = platform::createUnixStreamSocket();
    if (platform::bindUnixSocket(listener_.fd(), path) ||
        !platform::listenOnSocket(listener_.fd(), 5))
      throw std::runtime_error("bare server cannot listen");
    // The thread reads listener_ and stop_ through `this`, so both must outlive it; the destructor
    // joins it before any member is destroyed.
    thread_ = std::thread([this] {
      for (;;) {
        // The accept waits on both the listener and the stop pipe's read end. A closed handle with
        // errno ECANCELED means the stop was signalled and ends the loop; any other failed accept
        // is retried.
        platform::FileHandle c = platform::acceptConnection(listener_.fd(), stop_.readEnd());
        if (!c.isOpen()) {
          if (errno == ECANCELED) return;
          continue;
        }
        std::array<char, 256> buffer;
        // A single read of at most 255 bytes is enough for a one-line request; "ok" is written
        // only when at least one byte arrived.
        if (platform::readOnce(c.fd(), std::span(buffer.data(), 255)) > 0)
          platform::writeOnce(c.fd(), "ok\n");
      }
    });
  }
  // The loop ends only on ECANCELED, so without the signal the join would block forever.
  ~BareServer() {
    stop_.signal();
    thread_.join();
  }

 private:
  platform::FileHandle listener_;
  platform::CancelPipe stop_;
  std::thread thread_;
};

// perSecond is over the whole run; p50us and p99us are single-request latencies in microseconds.
struct Figures {
  double perSecond;
  double p50us;
  double p99us;
};

// One request per connection, as a client does it: connect, write, one read, close.
Figures measure(const fs::path& path, const std::string& request, int count) {
  std::vector<double> latencies;
  latencies.reserve(std::size_t(count));
  std::array<char, 8192> buffer;
  // Taken once before the loop, so the rate also counts socket creation and teardown between
  // requests.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    platform::FileHandle s = platform::createUnixStreamSocket();
    if (!platform::connectUnixSocket(s.fd(), path)) throw std::runtime_error("connect failed");
    platform::writeOnce(s.fd(), request);
    // One byte of reply is enough to count the request. A reply longer than 8191 bytes is not read
    // to its end.
    if (platform::readOnce(s.fd(), std::span(buffer.data(), 8191)) < 1)
      throw std::runtime_error("no reply");
    // Closing comes before the latency is taken, so each figure includes the close.
    s.close();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::sort(latencies.begin(), latencies.end());
  // Nearest-rank without interpolation: index floor(q·(n−1)) of the sorted list. For n = 20000,
  // p50 is index 9999 and p99 is index 19799. n is never 0 here, since main's counts are at least
  // 10.
  auto at = [&](double q) { return latencies[std::size_t(q * double(latencies.size() - 1))]; };
  return {count / seconds, at(0.50), at(0.99)};
}

void print(const char* name, const Figures& f) {
  std::printf("%-28s %9.0f req/s   p50 %7.1f us   p99 %7.1f us\n", name, f.perSecond, f.p50us,
              f.p99us);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument gives 20000 requests. A given one is raised to at least 100, and a
  // non-number reads as 0 and becomes 100.
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  testing::TempDir root = testing::TempDir::forSockets();
  // The daemon's socket lives under this tmp folder of the fake system root (see daemonSocket
  // below), so the folder must exist before start().
  fs::create_directories(root.path() / "tmp");
  testing::FakePlatform fake(testing::laptop({{}, {}}, /*ftst=*/false));
  // A real clock replaces the fake one, so the daemon's waits and timestamps run in real time
  // during the measurement.
  platform::RealClock clock;
  DiscardingLog log;
  fake.platform.clock = &clock;
  fake.platform.systemLog = &log;
  fake.system.systemRoot = root.path();
  fake.system.home = root.path() / "home";

  auto fans = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
  DaemonServer daemon(fans, fake.platform);
  daemon.start();
  const fs::path daemonSocket = root.path() / "tmp/orvane.sock";
  // Declared after the daemon, so it is destroyed first and its thread is joined before the daemon
  // goes away.
  BareServer bare(root.path() / "bare.sock");

  // Warm-up, then each run in turn.
  measure(root.path() / "bare.sock", "heartbeat\n", count / 10);
  measure(daemonSocket, "heartbeat\n", count / 10);
  const Figures bareHeartbeat = measure(root.path() / "bare.sock", "heartbeat\n", count);
  const Figures daemonHeartbeat = measure(daemonSocket, "heartbeat\n", count);
  const Figures bareStatus = measure(root.path() / "bare.sock", "status\n", count);
  const Figures daemonStatus = measure(daemonSocket, "status\n", count);

  std::printf("%d sequential requests each, one connection per request\n", count);
  print("bare server, heartbeat", bareHeartbeat);
  print("daemon, heartbeat", daemonHeartbeat);
  print("bare server, status", bareStatus);
  print("daemon, status", daemonStatus);
  // The targets are only printed, not checked: the program returns 0 whatever the ratios are.
  std::printf("heartbeat: %.2f of the bare rate (target >= 0.5), p99 %.2fx (target <= 2)\n",
              daemonHeartbeat.perSecond / bareHeartbeat.perSecond,
              daemonHeartbeat.p99us / bareHeartbeat.p99us);
  std::printf("status:    %.2f of the bare rate, p99 %.2fx\n",
              daemonStatus.perSecond / bareStatus.perSecond, daemonStatus.p99us / bareStatus.p99us);
  return 0;
}
