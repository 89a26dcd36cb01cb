// The built executable when a file it writes or a program it starts fails it: the error
// names that file, folder or program before the system's reason, as the Mac's own
// descriptions do, and the command ends with status 1 having printed nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned nobody = 65534;

std::string withFolder(std::string text, const fs::path& dir) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    text.replace(at, 1, dir.string());
  return text;
}

TEST(FileErrorsEndToEnd, EachNamesThePathItIsAbout) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    std::vector<std::string> args;  // "@" stands for the test's folder
    bool asNobody;                  // run as an ordinary user rather than root
    const char* err;
  } cases[] = {
      // Outside the home the folder that could not be opened is named; on root's walk below
      // the home, the first folder missing on the way.
      {"discover into a missing folder",
       nullptr,
       {"discover", "--output", "@/no/such/keys.txt"},
       false,
       "Error: @/no/such: No such file or directory\n"},
      {"discover into a missing folder below the home",
       nullptr,
       {"discover", "--output", "@/home/no/such/keys.txt"},
       false,
       "Error: @/home/no: No such file or directory\n"},
      {"discover onto a folder",
       [](const fs::path& dir) { fs::create_directory(dir / "folder"); },
       {"discover", "--output", "@/folder"},
       false,
       "Error: @/folder: Is a directory\n"},
      {"discover into a folder the user may not write",
       [](const fs::path& dir) {
         fs::create_directory(dir / "locked");
         fs::permissions(dir / "locked", fs::perms(0755));
       },
       {"discover", "--output", "@/locked/keys.txt"},
       true,
       "Error: @/locked/keys.txt: Permission denied\n"},
      {"install without launchctl",
       [](const fs::path& dir) { fs::create_directories(dir / "Library/LaunchDaemons"); },
       {"install"},
       false,
       "Error: @/bin/launchctl: No such file or directory\n"},
      {"install without the LaunchDaemons folder",
       nullptr,
       {"install"},
       false,
       "Error: @/Library/LaunchDaemons: No such file or directory\n"},
      {"install onto a folder at the installed name",
       [](const fs::path& dir) { fs::create_directories(dir / "usr/local/bin/orvane"); },
       {"install"},
       false,
       "Error: @/usr/local/bin/orvane: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool install = std::string(c.args[0]) == "install";
    if (install && ::geteuid() != 0) {
      std::printf("skipped \"%s\": install needs root\n", c.name);
      continue;
    }
    if (c.asNobody && (::geteuid() != 0 || !canDropPrivileges())) {
      std::printf("skipped \"%s\": cannot run as another user here\n", c.name);
      continue;
    }
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "home");
    if (c.arrange) c.arrange(dir.path());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(withFolder(a, dir.path()));
    auto env = emulatedMachineEnv(dir.path());
    env["HOME"] = (dir.path() / "home").string();

    const ProcessResult r =
        c.asNobody ? runOrvaneAs(nobody, nobody, args, env) : runOrvane(args, env);
    if (c.asNobody && r.exitStatus == 127) {
      std::printf("skipped \"%s\": another user cannot start the built executable\n", c.name);
      continue;
    }
    EXPECT_EQ(r.err, withFolder(c.err, dir.path()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace orvane::testing
