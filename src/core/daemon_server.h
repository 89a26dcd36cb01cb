#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/fan_control.h"
#include "core/utility_workers.h"
#include "platform/platform.h"
#include "platform/posix/file_io.h"
#include "platform/posix/unix_socket.h"

namespace orvane {

// The root daemon's engine: serves the line protocol on the daemon's socket, one client at
// a time, on its FanControl; hands the fans back to automatic control when the manual
// command in force has not been confirmed for more than 15 s; re-applies that command 2 s
// after a wake. Log lines go to the platform's system log.
//
// Locks: `smcLock_` around every use of the FanControl and every change of the record,
// `heartbeatLock_` around the record (last command and heartbeat time); where both are
// held, `smcLock_` is taken first.
struct DaemonServerOptions {
  // How long a connected client may take, from its accept, to send its request: one short
  // line, written right after connecting. It bounds the one read, and after the reply the
  // wait for the rest of a request that the read did not end (read away up to its line
  // feed), both within the same span. Clients are served one at a time, so this bounds how
  // long a client that stays silent, or sends its line late and in pieces, holds up a
  // heartbeat.
  std::chrono::milliseconds requestTimeLimit{1000};
  // How long it may take to take its reply.
  std::chrono::milliseconds replyTimeLimit{5000};
};

// What construction throws when another daemon answers on the socket path.
class DaemonAlreadyRunning : public std::runtime_error {
 public:
  explicit DaemonAlreadyRunning(const std::filesystem::path& socket)
      : std::runtime_error("Another Orvane daemon is already listening on " + socket.string()) {}
};

class DaemonServer {
 public:
  using Options = DaemonServerOptions;

  // Creates the listening socket at the daemon's socket path, open to every local user.
  // Whatever stands at the path and answers no connection (a stale socket file) is removed
  // first; when a daemon answers there, throws DaemonAlreadyRunning and leaves its socket
  // in place. Throws OrvaneError: smcConnectionFailed when no socket can be made,
  // writeFailed("bind() failed: <number of the system's error>") or
  // writeFailed("listen() failed"); after either, nothing stays open or behind.
  DaemonServer(std::shared_ptr<FanControl> fanControl, platform::Platform& platform,
               Options options = {});
  // Stops the workers (waiting for a client being served), closes the socket and removes
  // its file while it is still the one this server bound. A daemon never gets here; tests
  // and benchmarks do.
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // `start`, then the platform's main run loop, where power notifications arrive. Never
  // returns.
  [[noreturn]] void run();
  // Logs where it listens, registers for power notifications and starts the watchdog and
  // the accept loop on workers of their own; returns at once. Call once.
  void start();

  // The daemon's stop: hands the fans back through the gate of its FanControl when a fan
  // command took them and nothing has handed them back since (logging a line either way),
  // and removes the socket path while it is still the socket this server bound (another
  // daemon may have bound its own there since). Afterwards no fan write of the server lands.
  // Returns false when the fans could not be handed back. Any thread; call once, then end the
  // process.
  bool shutDown();

  // The record as it stands, for diagnostics and tests.
  struct Record {
    std::optional<std::string> lastCommand;
    std::optional<platform::WallTime> lastHeartbeat;
  };
  Record record() const;

 private:
  void registerWakeNotification();
  void startHeartbeatWatchdog();
  // Whether `seen` holds a manual command whose last confirmation is more than 15 s old.
  bool heartbeatOverdue(const Record& seen) const;
  void watchdogLook();
  void acceptLoop();
  void handleClient(int fd);
  // Carries out one request; its reply. A "max" or "set" that fails after taking some
  // fans has handed them back, and its reply says so.
  std::string execute(const std::string& received);
  std::string failedCommand(const OrvaneError& error, const std::string& command);
  void removeOwnSocket();
  void onPowerMessage(std::uint32_t messageType, std::intptr_t argument);
  void handleWake();
  void reapplyAfterWake();
  void log(const std::string& line);

  platform::Platform& platform_;
  const Options options_;
  const std::filesystem::path socketPath_;
  platform::FileHandle socketFD_;
  std::optional<platform::PathIdentity> boundSocket_;  // what the bind made at socketPath_
  std::shared_ptr<FanControl> fanControl_;
  std::mutex smcLock_;
  std::optional<std::string> lastCommand_;
  std::optional<platform::WallTime> lastHeartbeat_;
  mutable std::mutex heartbeatLock_;
  platform::CancelPipe stopAccept_;
  UtilityWorkers workers_;  // last: stopped and joined before the rest goes
};

}  // namespace orvane
