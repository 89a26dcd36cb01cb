#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/posix/file_io.h"

namespace orvane::platform {

// Unix-domain stream sockets: the POSIX calls the daemon and its client need, the same on
// every back end. A write never raises the broken-pipe signal: on a connection whose other
// end has gone it simply fails. Calls that fail leave errno set; those whose failure the
// caller tells apart return the error. Thread-safe (each call works on the descriptor it is
// given).

// A new Unix-domain stream socket; an empty handle when none can be created.
FileHandle createUnixStreamSocket();

// The address for `path`: a zero-filled structure whose path field holds `path` truncated
// so that a terminating zero always fits; passed with the size of the whole structure.
// Connects `socket` to `path`; false when the connection is not made.
bool connectUnixSocket(int socket, const std::filesystem::path& path);
// Binds `socket` to `path`: no error, or the error of the failed bind (address_in_use
// where something stands at `path`).
std::error_code bindUnixSocket(int socket, const std::filesystem::path& path);
// Starts listening with the given backlog; false on failure.
bool listenOnSocket(int socket, int backlog);

// Waits for a connection on the listening `socket` and accepts it (no peer address is
// asked for). Returns an empty handle when accept fails, and also, without accepting,
// once `cancel` (the read end of a pipe) becomes readable.
FileHandle acceptConnection(int socket, int cancel);

// Time limits for one connection's reads and writes (none for a zero duration).
bool setReadTimeLimit(int socket, std::chrono::milliseconds limit);
bool setWriteTimeLimit(int socket, std::chrono::milliseconds limit);

// One read of at most `buffer.size()` bytes: the count read, 0 at the end of the stream,
// -1 on failure (a time limit that ran out included). An interrupted read is retried.
long readOnce(int socket, std::span<char> buffer);
// One write of `bytes`: the count written or -1 on failure, never a broken-pipe signal.
long writeOnce(int socket, std::string_view bytes);

// Ends the sending side of the connected `socket`: the other end reads the end of the
// stream, and may still send. The error when it fails.
std::error_code shutDownSending(int socket);
// What `drainReceived` read away.
struct Drained {
  std::size_t bytes = 0;  // read and dropped
  // None when nothing more was waiting or the other end ended its stream;
  // std::errc::timed_out when `limit` ran out, std::errc::message_size when `maxBytes` were
  // read first, or the failed read's error.
  std::error_code error;
};
// Reads and drops what the other end of `socket` has sent and is still unread: closing a
// socket with bytes unread resets the connection, which can drop what was sent just before.
// It reads what is waiting and stops as soon as nothing more is, or at the end of the
// stream; given `through`, it first waits for more until that byte has come (the end of
// what the other end is still sending), within `limit` in all (however the bytes trickle
// in). At most `maxBytes`. With nothing waiting and nothing awaited it returns at once;
// what is waiting is read away even with no time left (a zero `limit`).
Drained drainReceived(int socket, std::optional<char> through, std::size_t maxBytes,
                      std::chrono::milliseconds limit);

// The effective user id of the process on the other end of the connected `socket`, as the
// kernel recorded it; none when it cannot be told. The one OS-specific call of this file,
// supplied by each back end.
std::optional<unsigned> peerUserId(int socket);

// chmod and unlink of a path; false on failure.
bool setPathMode(const std::filesystem::path& path, unsigned mode);
bool removePath(const std::filesystem::path& path);

// Which file stands at a path: its device and inode, the path's last link not followed.
struct PathIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const PathIdentity&) const = default;
};
// What stands at `path` now; none when nothing does.
std::optional<PathIdentity> identityOf(const std::filesystem::path& path);
// Unlinks `path` only while it is still the file `identity` names (a socket bound there
// since by another process stays); false when it was not removed.
bool removePathIfStill(const std::filesystem::path& path, const PathIdentity& identity);

// A pipe whose write end, once written, cancels `acceptConnection`; both ends close with
// the object.
class CancelPipe {
 public:
  CancelPipe();
  int readEnd() const { return read_.fd(); }
  bool isOpen() const { return read_.isOpen() && write_.isOpen(); }
  // Makes the read end readable; safe to call more than once.
  void signal();

 private:
  FileHandle read_;
  FileHandle write_;
};

}  // namespace orvane::platform
