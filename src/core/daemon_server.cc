#include "core/daemon_server.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/daemon_protocol.h"
#include "core/orvane_daemon.h"
#include "core/orvane_error.h"
#include "platform/posix/log_text.h"

namespace orvane {
namespace {

constexpr auto watchdogInterval = std::chrono::seconds(5);
// A record older than this (strictly) hands the fans back.
constexpr auto heartbeatTimeout = std::chrono::seconds(15);
constexpr auto wakeReapplyDelay = std::chrono::seconds(2);
constexpr int listenBacklog = 5;
// What a client may still send after its request before it is cut off.
constexpr std::size_t maxUnreadBytes = 64 * 1024;
constexpr unsigned socketMode = 0777;  // every local user: the desktop application is one

constexpr const char* logPrefix = "Orvane daemon: ";

}  // namespace

DaemonServer::DaemonServer(std::shared_ptr<FanControl> fanControl, platform::Platform& platform,
                           Options options)
    : platform_(platform),
      options_(options),
      socketPath_(platform.system->systemPath(OrvaneDaemon::socketPath)),
      fanControl_(std::move(fanControl)),
      workers_(*platform.clock) {
  socketFD_ = platform::createUnixStreamSocket();
  if (!socketFD_.isOpen()) throw OrvaneError::smcConnectionFailed();
  std::error_code bindError = platform::bindUnixSocket(socketFD_.fd(), socketPath_);
  if (bindError == std::errc::address_in_use) {
    // A socket that answers is a daemon at work: its socket stays. Anything else there (a
    // stale socket file, whatever was left) goes.
    if (OrvaneDaemon::isRunning(platform_)) {
      socketFD_.close();
      throw DaemonAlreadyRunning(socketPath_);
    }
    platform::removePath(socketPath_);
    bindError = platform::bindUnixSocket(socketFD_.fd(), socketPath_);
  }
  if (bindError) {
    socketFD_.close();  // nothing of this daemon's stands at the path
    throw OrvaneError::writeFailed("bind() failed: " + std::to_string(bindError.value()));
  }
  boundSocket_ = platform::identityOf(socketPath_);
  platform::setPathMode(socketPath_, socketMode);
  if (!platform::listenOnSocket(socketFD_.fd(), listenBacklog)) {
    socketFD_.close();
    removeOwnSocket();
    throw OrvaneError::writeFailed("listen() failed");
  }
}

DaemonServer::~DaemonServer() {
  stopAccept_.signal();
  workers_.stop();
  socketFD_.close();
  removeOwnSocket();
}

void DaemonServer::removeOwnSocket() {
  if (boundSocket_) platform::removePathIfStill(socketPath_, *boundSocket_);
}

void DaemonServer::run() {
  start();
  for (;;) platform_.power->runMainLoop();
}

void DaemonServer::start() {
  log("listening on " + socketPath_.string());
  registerWakeNotification();
  startHeartbeatWatchdog();
  workers_.run([this] { acceptLoop(); });
}

bool DaemonServer::shutDown() {
  // Not through smcLock_: a client's command may hold it for seconds while it unlocks the
  // fans; the gate lets its write in progress end and refuses the rest.
  bool handedBack = true;
  try {
    if (handBackForStop(platform_, fanControl_->eventLog(), fanControl_->writeGate(),
                        /*onlyWhenTaken=*/true))
      log("stopping \u2014 fans reset to auto");
  } catch (const std::exception& e) {
    log(std::string("stopping \u2014 fans could not be handed back: ") + e.what() +
        " Run: sudo orvane auto");
    handedBack = false;
  }
  removeOwnSocket();
  return handedBack;
}

DaemonServer::Record DaemonServer::record() const {
  std::lock_guard lock(heartbeatLock_);
  return {lastCommand_, lastHeartbeat_};
}

void DaemonServer::log(const std::string& line) { platform_.systemLog->write(logPrefix + line); }

void DaemonServer::acceptLoop() {
  while (!workers_.stopping()) {
    platform::FileHandle client = platform::acceptConnection(socketFD_.fd(), stopAccept_.readEnd());
    if (!client.isOpen()) continue;  // a failed accept is tried again at once
    handleClient(client.fd());
  }  // the connection closes here
}

void DaemonServer::handleClient(int fd) {
  // The request's time runs from here, for its one read and for the wait for its rest alike.
  const platform::SteadyTime accepted = platform_.clock->steadyNow();
  // Without limits a client that connects and sends nothing, or never takes its reply,
  // would hold up every later client for ever.
  platform::setReadTimeLimit(fd, options_.requestTimeLimit);
  platform::setWriteTimeLimit(fd, options_.replyTimeLimit);
  std::array<char, maxRequestBytes + 1> buffer{};
  const long n = platform::readOnce(fd, std::span(buffer.data(), maxRequestBytes));
  if (n < 1) return;
  const std::string_view request(buffer.data(), std::size_t(n));
  const std::string received = receivedText(request);
  log("received: " + received);
  // A read that holds no line feed leaves a request that is still coming in, whatever its
  // length: the read may have filled the buffer, or the client sends its line in pieces
  // ("status", then the line feed).
  const bool requestGoesOn = request.find('\n') == std::string_view::npos;

  {
    std::lock_guard smc(smcLock_);
    // The reply is written under the lock, so the next command waits for it.
    platform::writeOnce(fd, execute(received) + "\n");
  }
  // Closing over bytes the client sent and the one read left resets the connection, which
  // can drop the reply. So the reply is followed by the end of the stream, and what is
  // still unread is read away before the close: the rest of a request that goes on, up to
  // its line feed or the end of its stream (within the request's limit), then whatever else
  // is already waiting. A client that sent its whole line and keeps its end open holds up no
  // one: with nothing waiting the close comes at once. The rest is awaited only for what is
  // left of the request's time: a client that sends its line late in its second and then
  // keeps its end open holds up the others no longer than one that sends nothing. Whatever
  // goes wrong here, the command was carried out and answered.
  const auto left =
      std::clamp(options_.requestTimeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 platform_.clock->steadyNow() - accepted),
                 std::chrono::milliseconds(0), options_.requestTimeLimit);
  platform::shutDownSending(fd);
  platform::drainReceived(fd,
                          requestGoesOn && left.count() > 0 ? std::optional('\n') : std::nullopt,
                          maxUnreadBytes, left);
}

std::string DaemonServer::execute(const std::string& received) {
  const std::vector<std::string_view> pieces = splitAtSpaces(received);
  const std::string_view command = pieces.empty() ? std::string_view() : pieces[0];
  try {
    if (command == "max") {
      fanControl_->setMax();
      std::lock_guard lock(heartbeatLock_);
      lastCommand_ = "max";
      lastHeartbeat_ = platform_.clock->now();
      return "ok";
    }
    if (command == "auto") {
      fanControl_->handBack();
      std::lock_guard lock(heartbeatLock_);
      lastCommand_.reset();
      lastHeartbeat_.reset();
      return "ok";
    }
    if (command == "set") {
      const std::optional<float> rpm = pieces.size() > 1 ? parseRPM(pieces[1]) : std::nullopt;
      if (!rpm) return "error: usage: set <rpm>";
      fanControl_->setAllFans(*rpm);
      std::lock_guard lock(heartbeatLock_);
      lastCommand_ = received;
      lastHeartbeat_ = platform_.clock->now();
      return "ok";
    }
    if (command == "status") {
      std::string json = fanControl_->status().toJson().compact();
      if (!isValidUtf8(json)) return "error: encode failed";
      return json;
    }
    if (command == "heartbeat") {
      std::lock_guard lock(heartbeatLock_);
      lastHeartbeat_ = platform_.clock->now();
      return "ok";
    }
  } catch (const FanWritesClosed& e) {
    return std::string("error: ") + e.what();  // the stop hands the fans back
  } catch (const OrvaneError& e) {
    return failedCommand(e, command == "max" ? "max" : received);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  // Line breaks inside the text are escaped: the reply is one line.
  return "error: unknown command '" + platform::escapeLineBreaks(received) + "'";
}

std::string DaemonServer::failedCommand(const OrvaneError& error, const std::string& command) {
  // The fan operation has handed back what it took, or said that it could not.
  std::string reply = std::string("error: ") + error.what();
  switch (error.takenFans()) {
    case OrvaneError::TakenFans::none:
      break;
    case OrvaneError::TakenFans::handedBack:
      reply += " The fans were handed back to the system.";
      break;
    case OrvaneError::TakenFans::stillTaken: {
      // Still under manual control: the take counts as the command in force, so that the
      // watchdog and the stop hand the fans back.
      std::lock_guard lock(heartbeatLock_);
      lastCommand_ = command;
      lastHeartbeat_ = platform_.clock->now();
      // The reply is one line: the failure's lines joined by a space.
      std::replace(reply.begin(), reply.end(), '\n', ' ');
      break;
    }
  }
  return reply;
}

void DaemonServer::startHeartbeatWatchdog() {
  workers_.run([this] {
    while (workers_.sleepFor(watchdogInterval)) watchdogLook();
  });
}

bool DaemonServer::heartbeatOverdue(const Record& seen) const {
  return seen.lastCommand && seen.lastHeartbeat &&
         platform_.clock->now() - *seen.lastHeartbeat > heartbeatTimeout;
}

void DaemonServer::watchdogLook() {
  // A first look without the SMC lock, so that a look with nothing due never waits for a
  // client's command.
  if (!heartbeatOverdue(record())) return;
  // The decision is taken again under the SMC lock, where every command changes the
  // record: a command or heartbeat that landed while a client held the lock wins, and one
  // that comes later comes after the hand-back.
  std::lock_guard smc(smcLock_);
  if (!heartbeatOverdue(record())) return;
  // Once the daemon's stop has closed the fan writes, the stop hands back and says so.
  if (!fanControl_->writeGate()->whileOpen(
          [&] { log("heartbeat timeout \u2014 resetting fans to auto"); }))
    return;
  try {
    fanControl_->handBack();
  } catch (const FanWritesClosed&) {
    return;
  } catch (const std::exception& e) {
    // The record stays, so the next look tries again.
    log(std::string("watchdog reset failed: ") + e.what() + ", will retry");
    return;
  }
  std::lock_guard lock(heartbeatLock_);
  lastCommand_.reset();
  lastHeartbeat_.reset();
}

void DaemonServer::registerWakeNotification() {
  const bool registered = platform_.power->registerForSystemPower(
      [this](std::uint32_t type, std::intptr_t argument) { onPowerMessage(type, argument); });
  if (registered)
    log("registered for wake notifications");
  else
    log("failed to register for power notifications");
}

void DaemonServer::onPowerMessage(std::uint32_t messageType, std::intptr_t argument) {
  switch (messageType) {
    case platform::PowerEvents::canSystemSleep:
    case platform::PowerEvents::systemWillSleep:
      platform_.power->allowPowerChange(argument);
      break;
    case platform::PowerEvents::systemHasPoweredOn:
      handleWake();
      break;
    default:
      break;
  }
}

void DaemonServer::handleWake() {
  const std::optional<std::string> command = record().lastCommand;
  if (!command) {
    log("woke \u2014 no profile to re-apply");
    return;
  }
  log("woke \u2014 re-applying: " + *command);
  workers_.runAfter(wakeReapplyDelay, [this] { reapplyAfterWake(); });
}

void DaemonServer::reapplyAfterWake() {
  std::lock_guard smc(smcLock_);
  const std::optional<std::string> command = record().lastCommand;
  // An "auto" or a watchdog reset since the wake leaves nothing to apply.
  if (!command) {
    log("nothing to re-apply after wake");
    return;
  }
  const std::vector<std::string_view> pieces = splitAtSpaces(*command);
  try {
    if (!pieces.empty() && pieces[0] == "max") {
      fanControl_->setMax();
    } else if (pieces.size() > 1 && pieces[0] == "set") {
      const std::optional<float> rpm = parseRPM(pieces[1]);
      if (!rpm) return;
      fanControl_->setAllFans(*rpm);
    } else {
      return;
    }
  } catch (const FanWritesClosed&) {
    return;  // the daemon is stopping: its own hand-back comes instead
  } catch (const std::exception& e) {
    log(std::string("wake re-apply failed: ") + e.what());
    return;
  }
  log("re-applied after wake");
}

}  // namespace orvane
