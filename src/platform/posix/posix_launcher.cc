/*
 * Starts a program as a child process with posix_spawn and blocks until the child ends. The child
 * gets the program's file name as argv[0], then the given arguments, then this process's
 * environment. When asked, the child's standard output and error are opened on the null device. If
 * the spawn fails, the Result has started false and an error text naming the program. Otherwise it
 * has the child's exit code, or 128 plus the signal number when a signal ended the child.
 */
#include "platform/posix/posix_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/failure_text.h"

extern char** environ;

namespace orvane::platform {

ProcessLauncher::Result PosixLauncher::run(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           bool toNullDevice) {
  std::vector<std::string> argvText;
  // argv[0] is only the file name, for example "sh" for "/bin/sh"; the full path goes to
  // posix_spawn separately.
  argvText.push_back(program.filename().string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argvText's strings, so argvText must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (toNullDevice) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The broken-pipe and file-size signals that this process ignores are the child's to act
  // on as usual.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the default set built above is not applied in the child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  Result result;
  if (rc != 0) {
    result.error = failureText(program, std::error_code(rc, std::generic_category()));
    return result;
  }
  result.started = true;
  int status = 0;
  // Only an interrupted wait is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: a child killed by SIGTERM (15) reports 143.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace orvane::platform
