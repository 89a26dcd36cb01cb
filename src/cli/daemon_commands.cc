// `install`, `uninstall` and `daemon`: the launchd job that runs the root daemon, and the
// daemon itself.
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_path.h"
#include "core/daemon_server.h"
#include "core/fan_control.h"
#include "core/json_file.h"
#include "core/orvane_daemon.h"
#include "platform/posix/failure_text.h"
#include "platform/posix/file_replacement.h"
#include "platform/posix/folder_lock.h"
#include "platform/posix/home_directory.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* launchctl = "/bin/launchctl";
constexpr const char* desktopBundle = "/Applications/Orvane.app";
constexpr const char* installDirectory = "/usr/local/bin";

void requireRoot(CommandContext& ctx, const std::string& command) {
  if (ctx.platform.system->effectiveUid() != 0)
    throw UsageError("Run with sudo: sudo orvane " + command);
}

// One install or uninstall at a time, through the install folder: another's sweep would
// take an install's copy before its rename. A command that finds the folder taken says so
// before it waits, as a notice that a standard error taking nothing drops: the waiter then
// goes on as soon as the folder is free. Held for the work on the system alone, never while
// the closing lines are printed: an output that nobody reads must not hold up the next
// install.
platform::FolderLock takeInstallFolder(CommandContext& ctx, bool make) {
  return platform::FolderLock(ctx.platform.system->systemPath(installDirectory), make, [&ctx] {
    const std::string notice = "Waiting for another orvane install or uninstall to end...";
    if (ctx.noticeNow) {
      ctx.noticeNow(notice);
    } else {
      ctx.err << notice << std::endl;
    }
  });
}

// Runs a launchd or killall tool with our terminal; a failure to start it throws the
// platform's description, which names the tool.
void runTool(CommandContext& ctx, const char* tool, const std::vector<std::string>& args) {
  auto result = ctx.platform.launcher->run(ctx.platform.system->systemPath(tool), args,
                                           /*toNullDevice=*/false);
  if (!result.started) throw std::runtime_error(result.error);
}

platform::FileSystemCalls& fileCalls(const CommandContext& ctx) {
  return ctx.files ? *ctx.files : platform::systemFileCalls();
}

// Replaces `target` with a copy of `source` (its permissions less write for group and
// others) through a new file beside it, so that a copy that fails, or one of `target`
// onto itself, leaves the installed file as it was.
void replaceWithCopy(const CommandContext& ctx, const fs::path& source, const fs::path& target) {
  const platform::ReplaceResult result = platform::replaceWithCopy(source, target, fileCalls(ctx));
  if (!result.ok()) throw std::runtime_error(platform::failureText(result.path, result.error));
}

}  // namespace

std::string launchdPropertyList() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "    <key>Label</key>\n"
             "    <string>") +
         OrvaneDaemon::label +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         OrvaneDaemon::installPath +
         "</string>\n"
         "        <string>daemon</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "</dict>\n"
         "</plist>";
}

void Install::run(CommandContext& ctx) const {
  requireRoot(ctx, "install");
  platform::Platform& p = ctx.platform;
  // The executable itself, not argument 0: `sudo orvane install` found through the search
  // path names no file in the current directory.
  const fs::path source = p.system->executablePath();
  if (source.empty()) throw std::runtime_error("Cannot locate the running executable");
  const fs::path installPath = p.system->systemPath(OrvaneDaemon::installPath);
  const fs::path plistPath = p.system->systemPath(OrvaneDaemon::plistPath);

  bool started = false;
  {
    // It makes the install folder; one it cannot make fails the copy.
    const platform::FolderLock lock = takeInstallFolder(ctx, /*make=*/true);
    // What an install killed during its copy left beside the name; one that stays is no
    // reason not to install.
    platform::removeLeftoverNewFiles(installPath, fileCalls(ctx));
    replaceWithCopy(ctx, source, installPath);
    try {
      writeFileAtomically(plistPath, launchdPropertyList());
    } catch (const fs::filesystem_error& e) {
      throw std::runtime_error(platform::failureText(e));
    }

    const std::string job = std::string("system/") + OrvaneDaemon::label;
    if (OrvaneDaemon::isRunning(p)) {
      runTool(ctx, launchctl, {"bootout", job});
      p.clock->sleepFor(std::chrono::milliseconds(500));
    }
    runTool(ctx, launchctl, {"bootstrap", "system", plistPath.string()});
    p.clock->sleepFor(std::chrono::seconds(1));
    started = OrvaneDaemon::isRunning(p);
  }
  if (!started) throw UsageError("Daemon failed to start. Try: sudo launchctl list | grep orvane");
  ctx.out << "Done.\n";
}

namespace {

// What uninstall did: the items it removed and the lines saying what stayed and why.
struct UninstallOutcome {
  std::vector<std::string> removed, left;
};

UninstallOutcome uninstallFromSystem(CommandContext& ctx) {
  platform::Platform& p = ctx.platform;
  // Waits for an install in progress, whose copy the sweep below would take; with no
  // install folder, none is made until the work is done.
  const platform::FolderLock lock = takeInstallFolder(ctx, /*make=*/false);
  const platform::HomeDirectory home(*p.system);

  // Every step goes on past a failure; what could not be removed is said at the end.
  p.launcher->run(p.system->systemPath(killallPath), {desktopAppName}, /*toNullDevice=*/false);
  try {
    FanControl fans(p, ctx.eventLog);
    fans.resetAuto();
  } catch (const std::exception&) {
  }
  p.launcher->run(p.system->systemPath(launchctl),
                  {"bootout", std::string("system/") + OrvaneDaemon::label},
                  /*toNullDevice=*/false);

  UninstallOutcome outcome;
  auto account = [&](const char* item, std::vector<std::string> stayed) {
    if (stayed.empty()) {
      outcome.removed.push_back(item);
    } else {
      outcome.left.insert(outcome.left.end(), stayed.begin(), stayed.end());
    }
  };
  // A file that is not there is no failure, even when its removal failed for another
  // reason first (a read-only file system refuses before it looks for the name).
  auto removeFile = [&](const fs::path& path, std::vector<std::string>& stayed) {
    std::error_code ec;
    fs::remove(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    std::error_code look;
    if (fs::symlink_status(path, look).type() == fs::file_type::not_found) return;
    stayed.push_back("Left " + path.string() + " in place: " + ec.message());
  };
  // The tool's data, reached by the home's walks. A tree is removed without following any
  // link in it: a link inside goes, its target stays.
  auto removeData = [&](const fs::path& item) {
    const fs::path shown = home.path() / item;
    std::string reason;
    try {
      const std::error_code ec =
          home.openFolder(item.parent_path()).removeTree(item.filename().string());
      if (!ec || ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
      reason = ec.message();
    } catch (const platform::NotAFolderError& e) {
      reason = e.what();
    } catch (const fs::filesystem_error& e) {
      // Nothing there to remove, the home itself included.
      if (e.code() == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
      reason = e.code().message();
    }
    return std::vector<std::string>{"Left " + shown.string() + " in place: " + reason};
  };

  std::vector<std::string> daemon, binary;
  removeFile(p.system->systemPath(OrvaneDaemon::plistPath), daemon);
  const fs::path installPath = p.system->systemPath(OrvaneDaemon::installPath);
  removeFile(installPath, binary);
  // The copies that installs killed before their rename left beside it.
  for (const auto& stayed : platform::removeLeftoverNewFiles(installPath, fileCalls(ctx)))
    binary.push_back("Left " + stayed.path.string() + " in place: " + stayed.error.message());
  removeFile(p.system->systemPath(OrvaneDaemon::socketPath), daemon);
  const auto calibrationData = removeData("Library/Application Support/Orvane");
  const auto logs = removeData("Library/Logs/Orvane");
  std::vector<std::string> app;
  const fs::path bundle = p.system->systemPath(desktopBundle);
  // Removed without following any link in it, as the tool's data is.
  std::error_code ec;
  try {
    ec = platform::Folder::open(bundle.parent_path()).removeTree(bundle.filename().string());
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    app.push_back("Left " + bundle.string() + " in place: " + ec.message());
  account("daemon", daemon);
  account("binary", binary);
  account("app", app);
  account("calibration data", calibrationData);
  account("logs", logs);
  return outcome;
}

}  // namespace

void Uninstall::run(CommandContext& ctx) const {
  requireRoot(ctx, "uninstall");
  const UninstallOutcome outcome = uninstallFromSystem(ctx);
  if (outcome.left.empty()) {
    ctx.out << "Orvane fully uninstalled.\n"
            << "Removed: daemon, binary, app, calibration data, logs.\n";
    return;
  }
  std::string list;
  for (const auto& item : outcome.removed) list += (list.empty() ? "" : ", ") + item;
  ctx.out << "Removed: " << (list.empty() ? "nothing" : list) << ".\n";
  ctx.out.flush();
  for (const auto& line : outcome.left) ctx.err << line << '\n';
  throw std::runtime_error("Orvane was not fully uninstalled");
}

void Daemon::run(CommandContext& ctx) const {
  // Blocked before any thread starts: launchd stops the job with SIGTERM, which then ends it
  // through its stop instead of leaving the fans it took and its socket behind.
  StopPath stopPath(ctx);
  auto fans = std::make_shared<FanControl>(ctx.platform, ctx.eventLog);
  DaemonServer server(fans, ctx.platform);
  stopPath.run(
      {
          // Said in the system log, either way, by the server's stop.
          .handBack =
              [&] {
                if (!server.shutDown()) throw std::runtime_error("the fans were not handed back");
              },
      },
      [&] { server.run(); });
}

}  // namespace orvane::cli
