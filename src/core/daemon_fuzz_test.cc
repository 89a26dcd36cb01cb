// 100,000 requests of every kind from several clients at once against a live daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "core/daemon_protocol.h"
#include "daemon_test_support.h"

namespace orvane::testing {
namespace {

class CountingLog final : public platform::SystemLog {
 public:
  std::atomic<long> lines{0};
  void write(const std::string&) override { ++lines; }
};

// Resident memory in KiB where /proc tells it (Linux); none elsewhere.
std::optional<long> residentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Bytes that name no command of the daemon once received.
std::string garbage(std::mt19937& rng) {
  static const std::set<std::string_view> commands = {"max", "auto", "set", "status", "heartbeat"};
  for (;;) {
    std::string bytes;
    switch (rng() % 3) {
      case 0: {  // random bytes
        const std::size_t n = 1 + rng() % 300;
        for (std::size_t i = 0; i < n; ++i) bytes += char(rng());
        break;
      }
      case 1:  // a long line
        bytes = "heart" + std::string(200 + rng() % 800, char('a' + rng() % 26)) + "\n";
        break;
      default:  // invalid UTF-8 around a command
        bytes = std::string("max\xc3(\xff\n").substr(0, 2 + rng() % 6);
    }
    const std::string received = receivedText(std::string_view(bytes).substr(0, 255));
    const auto pieces = splitAtSpaces(received);
    if (pieces.empty() || !commands.contains(pieces[0])) return bytes;
  }
}

TEST(DaemonFuzz, HundredThousandRequestsLeaveDaemonIntact) {
  LiveDaemon d;
  CountingLog log;
  d.fake.platform.systemLog = &log;
  d.start();
  ASSERT_EQ(d.exchange("set 2500\n"), "ok\n");

  constexpr int clients = 4;
  constexpr int perClient = 25000;
  std::atomic<int> wrong{0};
  std::atomic<long> served{0};
  // Warmed up, so that the first allocations of each path are counted before.
  for (int i = 0; i < 1000; ++i) d.exchange(i % 2 ? "status\n" : "nonsense\n");
  // After a reply the daemon closes its end only once the client has closed its own (or a
  // second has passed); a connection without a request it closes first, and after every
  // earlier one. So the descriptors are counted after such a connection.
  EXPECT_EQ(d.exchange(""), "");
  const std::size_t fdsBefore = openDescriptors().size();
  const std::optional<long> rssBefore = residentKiB();
  auto client = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < perClient; ++i) {
      std::string reply;
      switch (rng() % 6) {
        case 0:
          reply = d.exchange("heartbeat\n");
          wrong += reply != "ok\n";
          break;
        case 1:
          reply = d.exchange("status\n");
          wrong += !reply.starts_with("{\"fans\":[") || !reply.ends_with("}\n");
          break;
        case 2:
          reply = d.exchange("set 2500\n");
          wrong += reply != "ok\n";
          break;
        case 3:  // early closes: before writing, or before the reply
          d.exchange(rng() % 2 ? "" : garbage(rng), /*closeEarly=*/true);
          break;
        default:
          reply = d.exchange(garbage(rng));
          wrong += !reply.starts_with("error: unknown command '") || !reply.ends_with("'\n");
      }
      ++served;
    }
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) threads.emplace_back(client, c);
  for (auto& t : threads) t.join();

  EXPECT_EQ(served.load(), clients * perClient);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d.exchange("heartbeat\n"), "ok\n");
  EXPECT_EQ(d.server->record().lastCommand, "set 2500");
  EXPECT_EQ(d.modes(), (std::vector<std::string>{"manual", "manual"}));
  EXPECT_EQ(d.exchange(""), "");
  EXPECT_EQ(openDescriptors().size(), fdsBefore);
  if (!sanitized() && rssBefore) {
    EXPECT_LT(*residentKiB() - *rssBefore, 8 * 1024);
  }
}

}  // namespace
}  // namespace orvane::testing
