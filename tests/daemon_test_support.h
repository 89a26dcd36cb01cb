#pragma once

// A live daemon for tests: a DaemonServer on the socket of a temporary system root, over an
// in-memory laptop, with a step clock, and raw connections to it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon_server.h"
#include "core/fan_control.h"
#include "core/orvane_daemon.h"
#include "fan_test_support.h"
#include "platform/posix/unix_socket.h"
#include "step_clock.h"
#include "test_support.h"

namespace orvane::testing {

// One raw exchange with whatever listens at `path`: writes `request` (when empty, ends the
// sending side without a byte), then, unless `closeEarly`, reads until the other end
// closes. `reset`, when given, tells whether the reading ended in an error (a connection
// reset) rather than at the end of the stream.
inline std::string rawExchange(const std::filesystem::path& path, const std::string& request,
                               bool closeEarly = false, bool* reset = nullptr) {
  platform::FileHandle s = platform::createUnixStreamSocket();
  if (!platform::connectUnixSocket(s.fd(), path)) throw std::runtime_error("connect failed");
  if (!request.empty())
    platform::writeOnce(s.fd(), request);
  else
    ::shutdown(s.fd(), SHUT_WR);
  if (closeEarly) return {};
  std::string reply;
  std::array<char, 4096> buffer;
  for (;;) {
    long n = platform::readOnce(s.fd(), buffer);
    if (n <= 0) {
      if (reset) *reset = n < 0;
      return reply;
    }
    reply.append(buffer.data(), std::size_t(n));
  }
}

class LiveDaemon {
 public:
  explicit LiveDaemon(std::vector<FanSpec> fans = {{}, {}}, DaemonServer::Options options = {})
      : fake(laptop(fans, /*ftst=*/false)) {
    std::filesystem::create_directories(root.path() / "tmp");
    fake.system.systemRoot = root.path();
    fake.system.home = root.path() / "home";
    fake.system.uid = ::geteuid();
    fake.platform.clock = &clock;
    socket = fake.system.systemPath(OrvaneDaemon::socketPath);
    fanControl = std::make_shared<FanControl>(fake.platform, EventLog(fake.platform));
    server = std::make_unique<DaemonServer>(fanControl, fake.platform, options);
  }
  ~LiveDaemon() { server.reset(); }

  // Starts the server and waits for its watchdog's first sleep.
  void start() {
    server->start();
    clock.settle(1);
  }

  std::string exchange(const std::string& request, bool closeEarly = false, bool* reset = nullptr) {
    return rawExchange(socket, request, closeEarly, reset);
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(fake.systemLog.mu);
    return fake.systemLog.lines;
  }
  bool logged(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int countLogged(const std::string& line) {
    auto lines = logLines();
    return int(std::count(lines.begin(), lines.end(), line));
  }

  // The mode text of every fan, read straight from the machine.
  std::vector<std::string> modes() {
    std::vector<std::string> out;
    auto m = fake.smc.machine();
    for (int i = 0; i < 2; ++i)
      if (auto* k = m.find("F" + std::to_string(i) + "md")) out.push_back(fanModeText(k->bytes[0]));
    return out;
  }

  // Makes the fan count unreadable (every fan operation fails) or readable again.
  void breakFanCount(bool broken) {
    auto m = fake.smc.machine();
    m.find("FNum")->failRead = broken;
    fake.smc.setMachine(m);
  }

  // Makes `key` refuse its writes, or take them again.
  void refuseWrites(const std::string& key, bool refused) {
    auto m = fake.smc.machine();
    m.find(key)->refuseWrite = refused;
    fake.smc.setMachine(m);
  }

  TempDir root = TempDir::forSockets();
  FakePlatform fake;
  StepClock clock;
  std::filesystem::path socket;
  std::shared_ptr<FanControl> fanControl;
  std::unique_ptr<DaemonServer> server;
};

}  // namespace orvane::testing
