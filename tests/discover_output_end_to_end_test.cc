// `orvane discover --output` run as `sudo` runs it: root, with the HOME of a user who owns
// that home. Whatever that user (or another) planted at the output's name or on the way,
// root writes nothing through a link, replaces no other user's entry in a sticky folder,
// and leaves the user's own files theirs. The user's own runs follow their own links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "test_support.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The owner of the home, and someone else: no accounts of this machine.
constexpr unsigned userId = 12345;
constexpr unsigned otherUserId = 23456;

bool isReport(const std::string& text) {
  return text.starts_with("Orvane Key Dump\n") && !text.ends_with("\n");
}

// What an entry is, holds, and who owns it with which permissions; links not followed.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char meta[64];
  std::snprintf(meta, sizeof meta, ", uid %u gid %u mode %04o", unsigned(st.st_uid),
                unsigned(st.st_gid), unsigned(st.st_mode & 07777));
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string() + meta;
  if (S_ISDIR(st.st_mode)) return std::string("folder") + meta;
  if (S_ISFIFO(st.st_mode)) return std::string("fifo") + meta;
  const std::string text = readTextFile(path);
  return (isReport(text) ? std::string("report") : "file: " + text) + meta;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries{{".", describe(dir)}};
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    entries[entry.path().lexically_relative(dir).string()] = describe(entry.path());
  return entries;
}

void own(const fs::path& path, unsigned uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}
void plantLink(const fs::path& at, const fs::path& to, unsigned uid) {
  fs::create_symlink(to, at);
  own(at, uid);
}
void plantFile(const fs::path& at, unsigned mode, unsigned uid) {
  writeTextFile(at, "an older dump\n");
  fs::permissions(at, fs::perms(mode));
  own(at, uid);
}

// A home owned by userId, a folder outside it holding a root-only file, and a sticky
// world-writable folder as /tmp is.
struct SudoRig {
  SudoRig() {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(home);
    own(home, userId);
    writeTextFile(outside / "secret", "root's own\n");
    fs::permissions(outside / "secret", fs::perms(0600));
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    env = {{"HOME", home.string()},
           {"ORVANE_SYSTEM_ROOT", (dir.path() / "system").string()},
           {"ORVANE_SMC_EMULATOR", ""}};
  }
  ~SudoRig() {
    if (reader >= 0) ::close(reader);
  }

  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path outside = dir.path() / "outside";
  const fs::path shared = dir.path() / "tmp";
  std::map<std::string, std::string> env;
  int reader = -1;  // the reading end of a FIFO, when one is planted
};

TEST(DiscoverOutputEndToEnd, RootWritesNothingThroughAPlantedEntryAndLeavesTheUsersFilesTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries of other users";
  const std::string users = ", uid 12345 gid 12345 mode ";
  struct Case {
    const char* name;
    std::function<void(SudoRig&)> plant;
    std::string output;                        // below the rig's folder
    bool asUser;                               // the user's own run, not root's
    std::string err;                           // "" for success; "@" stands for the rig's folder
    std::map<std::string, std::string> after;  // below the rig's folder: what stands there
  } cases[] = {
      {"a link at the name to a root-only file",
       [](SudoRig& r) { plantLink(r.home / "report.txt", "../outside/secret", userId); },
       "home/report.txt",
       false,
       "",
       {{"home/report.txt", "report" + users + "0644"}}},
      {"a link at a folder on the way",
       [](SudoRig& r) { plantLink(r.home / "sub", "../outside", userId); },
       "home/sub/report.txt",
       false,
       "Error: @/home/sub is a symbolic link, which root does not follow in another user's home\n",
       {{"home/sub", "link to ../outside" + users + "0777"}}},
      {"another user's link in a sticky folder",
       [](SudoRig& r) { plantLink(r.shared / "report.txt", "../outside/secret", otherUserId); },
       "tmp/report.txt",
       false,
       "Error: @/tmp/report.txt belongs to another user in a folder with the sticky bit, which "
       "root does not replace\n",
       {{"tmp/report.txt", "link to ../outside/secret, uid 23456 gid 23456 mode 0777"}}},
      {"a file of the user's in the home",
       [](SudoRig& r) { plantFile(r.home / "report.txt", 0600, userId); },
       "home/report.txt",
       false,
       "",
       {{"home/report.txt", "report" + users + "0600"}}},
      {"a file of the user's in a sticky folder",
       [](SudoRig& r) { plantFile(r.shared / "report.txt", 0640, userId); },
       "tmp/report.txt",
       false,
       "",
       {{"tmp/report.txt", "report" + users + "0640"}}},
      {"a new file in a folder of the user's outside the home",
       [](SudoRig& r) {
         fs::create_directories(r.dir.path() / "data");
         own(r.dir.path() / "data", userId);
       },
       "data/report.txt",
       false,
       "",
       {{"data/report.txt", "report" + users + "0644"}}},
      {"a FIFO with a reader",
       [](SudoRig& r) {
         const fs::path fifo = r.home / "report.fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         own(fifo, userId);
         // A reader is on it already, so the write goes straight into the pipe.
         r.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(r.reader, 0);
       },
       "home/report.fifo",
       false,
       "",
       {{"home/report.fifo", "fifo" + users + "0600"}}},
      {"the user's own run through their own link",
       [](SudoRig& r) {
         plantFile(r.home / "real.txt", 0644, userId);
         plantLink(r.home / "report.txt", "real.txt", userId);
       },
       "home/report.txt",
       true,
       "",
       {{"home/report.txt", "link to real.txt" + users + "0777"},
        {"home/real.txt", "report" + users + "0644"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SudoRig rig;
    c.plant(rig);
    const fs::path output = rig.dir.path() / c.output;
    const auto before = snapshot(rig.outside);
    const std::vector<std::string> args = {"discover", "-o", output.string()};
    const ProcessResult r =
        c.asUser ? runOrvaneAs(userId, userId, args, rig.env) : runOrvane(args, rig.env);
    if (c.asUser && r.exitStatus == 127) {
      std::printf("skipped \"%s\": another user cannot start the built executable\n", c.name);
      continue;
    }
    std::string err = c.err;
    if (const auto at = err.find('@'); at != std::string::npos)
      err.replace(at, 1, rig.dir.path().string());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exitStatus, err.empty() ? 0 : 1);
    if (err.empty()) {
      EXPECT_TRUE(r.out.starts_with("Wrote ") &&
                  r.out.ends_with(" keys to " + output.string() + "\n"))
          << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(snapshot(rig.outside), before) << "nothing outside created or changed";
    for (const auto& [path, expected] : c.after)
      EXPECT_EQ(describe(rig.dir.path() / path), expected);
    if (rig.reader >= 0) {
      std::string piped(1 << 16, '\0');
      const ssize_t n = ::read(rig.reader, piped.data(), piped.size());
      piped.resize(n > 0 ? std::size_t(n) : 0);
      EXPECT_TRUE(isReport(piped)) << piped;
    }
    // No temporary file is left beside the output.
    if (fs::is_directory(fs::symlink_status(output.parent_path()))) {
      for (const auto& entry : fs::directory_iterator(output.parent_path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace orvane::testing
