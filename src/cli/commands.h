#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/logger.h"
#include "platform/platform.h"

namespace orvane::platform {
class FileSystemCalls;
}

namespace orvane::cli {

// The separate desktop application, ended by `auto` and `uninstall` before they touch the
// fans, and the tool that ends it.
inline constexpr const char* killallPath = "/usr/bin/killall";
inline constexpr const char* desktopAppName = "OrvaneApp";

// The launchd property list that `install` writes: 17 lines, no line feed after the last.
std::string launchdPropertyList();

// Ends the process at once with `status`, without the exit handlers that threads still at
// work would race with, and without flushing: a stream whose writer is stuck inside a
// write (a full pipe) would hold the flush for ever. The commands that end this way write
// their lines through console writers, which flush each line.
[[noreturn]] void endProcessNow(int status);

// Prints `text` and a line break on `out`, the product of a command that exists for its
// output (`status`, a key dump, a help text), and flushes it; an empty text prints nothing.
// Throws, naming standard output, when the text could not be written whole (a full disk):
// such a command must not end as though it had succeeded. A reader that has gone is no
// failure: no command is ended by a broken pipe.
void printProduct(std::ostream& out, const std::string& text);

// What a command's `run` works with: the platform, the event log, the two output streams,
// how a stop path that runs beside the command's own work ends the process, and the calls
// of the installed executable's replacement (tests watch both instead).
struct CommandContext {
  platform::Platform& platform;
  EventLog eventLog;
  std::ostream& out;
  std::ostream& err;
  std::function<void(int status)> endProcess = endProcessNow;
  // Null: the system's.
  platform::FileSystemCalls* files = nullptr;
  // Says a notice on standard error without ever holding the command up: the line goes
  // when standard error takes it at once, and is dropped otherwise. Null: written to `err`.
  std::function<void(const std::string& line)> noticeNow = nullptr;
};

// A refusal the user can put right; printed with the root's usage, exit status 64.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The eleven subcommands. Each holds its parsed arguments as fields, in declaration order.
struct Max {
  void run(CommandContext& ctx) const;
};
struct Auto {
  void run(CommandContext& ctx) const;
};
struct SetSpeed {
  std::int64_t rpm = 0;
  std::optional<std::int64_t> fan;  // 0-9, checked by the parser
  void run(CommandContext& ctx) const;
};
struct Status {
  void run(CommandContext& ctx) const;
};
struct Discover {
  std::optional<std::string> filter;
  std::optional<std::string> output;
  void run(CommandContext& ctx) const;
};
struct Watch {
  std::string profile = "balanced";
  double interval = 0.1;
  bool json = false;
  void run(CommandContext& ctx) const;
};
struct Calibrate {
  std::string mode = "standard";
  std::string stress = "combined";
  bool reset = false;
  void run(CommandContext& ctx) const;
};
struct Log {
  double rate = 1.0;
  std::optional<std::string> duration;
  std::optional<std::string> output;
  bool noExpire = false;
  void run(CommandContext& ctx) const;
};
struct Install {
  void run(CommandContext& ctx) const;
};
struct Uninstall {
  void run(CommandContext& ctx) const;
};
struct Daemon {
  void run(CommandContext& ctx) const;
};

using Command = std::variant<Max, Auto, SetSpeed, Status, Discover, Watch, Calibrate, Log, Install,
                             Uninstall, Daemon>;

}  // namespace orvane::cli
