/*
 * Tests the replacement operations by running them through a recording set of system calls, which
 * lists each call by name and fails the one named in its `failing` field. Most tests build a Rig,
 * a temporary folder holding "calibration.json" with "old", and check four things: the order of
 * the recorded calls, the content left at the name, the folder's entries, and the result's step,
 * error and path. The signal test adds a handler that notes how many calls had been recorded when
 * it ran. The two sweep tests run only as root.
 */
#include "platform/posix/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "recording_file_calls.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

using orvane::testing::RecordingCalls;

// A folder holding "calibration.json" with the old content, open for replacements in it.
struct Rig {
  // "old" is written first so that every check can tell a name left as it was from one that was
  // replaced; the folder is opened with O_DIRECTORY for the replaceFileAt forms.
  Rig() {
    testing::writeTextFile(file, "old");
    folder = FileHandle(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Sorted, so that a comparison with {"calibration.json"} alone proves that no new file was left
  // beside the name.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  // Declared before `file`, whose initializer reads dir.path(); members are initialized in
  // declaration order, so moving this below `file` would read an unmade folder.
  testing::TempDir dir;
  const fs::path file = dir.path() / "calibration.json";
  FileHandle folder;
  RecordingCalls calls;
};

// The new content in two writes, as a copy writes it.
const ContentWriter inTwoParts = [](const auto& write) {
  // Returns the first write's error without the second write, as a ContentWriter must.
  if (auto error = write("ne")) return error;
  return write("w");
};

// The flushed path in order: the file is flushed before it is closed and renamed, and the folder
// only after the rename.
TEST(FileReplacement, TheNewFileIsOnTheDiskBeforeItTakesTheNameAndTheFolderAfterwards) {
  NewFileRules owned;
  // The effective ids are used so that setOwner can succeed without root, while the "owner" call
  // is still recorded.
  owned.owner = EntryOwner{unsigned(::geteuid()), unsigned(::getegid())};
  owned.mode = 0640;
  owned.exactMode = true;
  struct Case {
    const char* name;
    bool inParts;
    NewFileRules rules;
    std::vector<std::string> calls;
  } cases[] = {
      {"bytes", false, {}, {"create", "write", "flush file", "close", "rename", "flush folder"}},
      {"a writer, owner and mode given",
       true,
       owned,
       {"create", "owner", "mode", "write", "write", "flush file", "close", "rename",
        "flush folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The flag picks between the bytes overload and the ContentWriter overload; both should give
    // "new".
    const ReplaceResult result =
        c.inParts
            ? replaceFileAt(rig.folder.fd(), "calibration.json", inTwoParts, c.rules, rig.calls)
            : replaceFileAt(rig.folder.fd(), "calibration.json", "new", c.rules, rig.calls);
    EXPECT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(rig.calls.calls, c.calls);
    EXPECT_EQ(testing::readTextFile(rig.file), "new");
    EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
    // With no temporaryName given, the new file's name starts with a dot and the target's name.
    EXPECT_TRUE(result.temporaryName.starts_with(".calibration.json.")) << result.temporaryName;
    // 0640 with exactMode is expected exactly, whatever the umask of the test process.
    if (c.rules.exactMode) {
      EXPECT_EQ(fs::status(rig.file).permissions(), fs::perms(0640));
    }
  }
}

// With flush false, both "flush file" and "flush folder" drop out of the sequence and nothing else
// changes.
TEST(FileReplacement, AFileThatNeedNotOutlastAPowerCutTakesTheNameWithNoFlush) {
  NewFileRules unflushed;
  unflushed.flush = false;
  struct Case {
    const char* name;
    NewFileRules rules;
    std::vector<std::string> calls;
  } cases[] = {
      {"flushed", {}, {"create", "write", "flush file", "close", "rename", "flush folder"}},
      {"not flushed", unflushed, {"create", "write", "close", "rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const ReplaceResult result = replaceFile(rig.file, "new", c.rules, rig.calls);
    EXPECT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(rig.calls.calls, c.calls);
    EXPECT_EQ(testing::readTextFile(rig.file), "new");
    EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
  }
}

// Each case fails one step before the rename. Once a file was made, it must be closed and then
// removed, and the name must keep "old".
TEST(FileReplacement, AFailureBeforeTheRenameLeavesTheOldFileAndNothingBesideIt) {
  const std::error_code noSpace = std::make_error_code(std::errc::no_space_on_device);
  const std::error_code unreadable = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* failing;  // the call that fails; "" for the content's own error
    ReplaceStep step;
    std::error_code error;
    std::vector<std::string> calls;
  } cases[] = {
      {"create", ReplaceStep::newFile, noSpace, {"create"}},
      {"write", ReplaceStep::newFile, noSpace, {"create", "write", "close", "remove"}},
      {"", ReplaceStep::newFile, unreadable, {"create", "write", "close", "remove"}},
      {"flush file",
       ReplaceStep::newFile,
       noSpace,
       {"create", "write", "flush file", "close", "remove"}},
      {"close",
       ReplaceStep::newFile,
       noSpace,
       {"create", "write", "flush file", "close", "remove"}},
      {"rename",
       ReplaceStep::rename,
       noSpace,
       {"create", "write", "flush file", "close", "rename", "remove"}},
  };
  // Writes half of the new content, then cannot read the rest of its source.
  const ContentWriter failingSource = [&](const auto& write) {
    // The write's result is ignored on purpose, so the error returned is the content's own
    // (io_error) rather than a write's, and half the content already sits in the new file.
    write("ne");
    return unreadable;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.failing ? c.failing : "the content's own error");
    Rig rig;
    // An empty `failing` is expected to fail no call; the error then comes from failingSource.
    rig.calls.failing = c.failing;
    const ReplaceResult result =
        *c.failing
            ? replaceFileAt(rig.folder.fd(), "calibration.json", "new", {}, rig.calls)
            : replaceFileAt(rig.folder.fd(), "calibration.json", failingSource, {}, rig.calls);
    // A create failure records no "remove", since nothing was made. A rename failure gives step
    // rename, while every earlier failure gives newFile.
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(rig.calls.calls, c.calls);
    EXPECT_EQ(testing::readTextFile(rig.file), "old");
    EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
  }
}

// The rename has happened when the folder flush fails, so the content is already "new" and only
// the step and error report the failure.
TEST(FileReplacement, AFolderThatCannotBeFlushedIsSaidAfterTheNewFileTookTheName) {
  Rig rig;
  rig.calls.failing = "flush folder";
  const ReplaceResult result =
      replaceFileAt(rig.folder.fd(), "calibration.json", "new", {}, rig.calls);
  EXPECT_EQ(result.step, ReplaceStep::folderFlush);
  EXPECT_EQ(result.error, std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(testing::readTextFile(rig.file), "new");
  EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
}

// A stale file "half" already holds the fixed name; the first call must remove it, or createNew
// would fail with EEXIST.
TEST(FileReplacement, AFixedTemporaryNameReplacesWhatAKilledWriterLeftThere) {
  Rig rig;
  testing::writeTextFile(rig.dir.path() / "calibration.json.tmp", "half");
  NewFileRules rules;
  rules.temporaryName = "calibration.json.tmp";
  const ReplaceResult result =
      replaceFileAt(rig.folder.fd(), "calibration.json", "new", rules, rig.calls);
  EXPECT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(rig.calls.calls.front(), "remove");
  EXPECT_EQ(testing::readTextFile(rig.file), "new");
  EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
}

// Uses the real calls. A symbolic link at the name must become a regular file with the new
// content, and its old target must keep "old".
TEST(FileReplacement, ALinkAtTheNameIsReplacedAndWhatItPointsAtKept) {
  Rig rig;
  const fs::path link = rig.dir.path() / "link.json";
  fs::create_symlink(rig.file, link);
  ASSERT_TRUE(replaceFile(link, "new").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::readTextFile(link), "new");
  EXPECT_EQ(testing::readTextFile(rig.file), "old");
}

// The copy is what root runs: the source's permissions, whatever the umask, but no one
// else may write it and no set-id bit comes with it.
TEST(FileReplacement, ACopyKeepsTheSourcesPermissionsButOthersWriteAndAFailedOneTheOldFile) {
  // The same source is copied over the same target once for each mode case, so each pass also
  // replaces the previous copy.
  Rig rig;
  const fs::path source = rig.dir.path() / "build";
  // Larger than one read, so that it takes several writes.
  std::string content(200000, 'x');
  // The distinct last byte makes the content comparison also check that the end of the source
  // reached the copy.
  content.back() = 'y';
  testing::writeTextFile(source, content);
  // Worked cases: 0750 under umask 077 stays 0750, so the umask is ignored; 0777 becomes 0755,
  // losing group and other write; 06777 becomes 0755, losing the set-id bits too.
  const struct {
    unsigned source, umask, copy;
  } modes[] = {
      {0750, 077, 0750}, {0755, 000, 0755},  {0777, 000, 0755},
      {0775, 022, 0755}, {06777, 000, 0755}, {0700, 000, 0700},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(testing::octal(m.source));
    ASSERT_EQ(::chmod(source.c_str(), mode_t(m.source)), 0);
    // The umask is process-wide, so it is restored right after the copy to keep later cases and
    // tests unaffected.
    const mode_t umask = ::umask(mode_t(m.umask));
    const ReplaceResult copied = replaceWithCopy(source, rig.file);
    ::umask(umask);
    ASSERT_TRUE(copied.ok()) << copied.error.message();
    EXPECT_EQ(testing::readTextFile(rig.file), content);
    struct stat st {};
    ASSERT_EQ(::stat(rig.file.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(testing::octal(st.st_mode & 07777), testing::octal(m.copy));
  }

  // The target is reset to "old" so that the two failing copies below can be shown to leave it
  // untouched.
  testing::writeTextFile(rig.file, "old");
  const ReplaceResult missing = replaceWithCopy(rig.dir.path() / "missing", rig.file);
  EXPECT_EQ(missing.error, std::make_error_code(std::errc::no_such_file_or_directory));
  // A folder as the source must fail, yet leave the target and no new file.
  const ReplaceResult folder = replaceWithCopy(rig.dir.path(), rig.file);
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(testing::readTextFile(rig.file), "old");
  // Only the source and the target remain, so neither failed copy left a new file behind.
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"build", "calibration.json"}));
}

// What a failed copy or replacement was about, for its message: the source it could not
// read, the folder it could not open or flush, or else the name it was to replace (never
// the new file beside it).
TEST(FileReplacement, AFailureSaysWhichPathItWasAbout) {
  // `about` is the path the result must name: the unreadable source, the missing or unflushable
  // folder ("" is the rig's folder itself), or else the target.
  struct Case {
    const char* name;
    // Below the rig's folder ("" for the folder itself); an absolute path stays as it is.
    const char* source;  // of a copy; none for replaceFile
    const char* target;
    const char* failing;  // the call that fails, or ""
    const char* about;
  } cases[] = {
      {"the copy's source is missing", "missing", "orvane", "", "missing"},
      {"the copy's source is a folder", "", "orvane", "", ""},
#ifdef __linux__
      // A regular file whose reads fail: the start of this process's memory is not mapped.
      {"the copy's source cannot be read", "/proc/self/mem", "orvane", "", "/proc/self/mem"},
#endif
      {"the copy's folder is missing", "calibration.json", "bin/orvane", "", "bin"},
      {"the copy cannot be written", "calibration.json", "orvane", "write", "orvane"},
      {"the copy cannot take the name", "calibration.json", "orvane", "rename", "orvane"},
      {"the folder is missing", nullptr, "sub/file.json", "", "sub"},
      {"the new file cannot be made", nullptr, "calibration.json", "create", "calibration.json"},
      {"the folder cannot be flushed", nullptr, "calibration.json", "flush folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.calls.failing = c.failing;
    // Joining an absolute path onto a std::filesystem path gives the absolute path, which is how
    // "/proc/self/mem" stays as it is.
    auto at = [&](const char* path) { return *path ? rig.dir.path() / path : rig.dir.path(); };
    const ReplaceResult result = c.source ? replaceWithCopy(at(c.source), at(c.target), rig.calls)
                                          : replaceFile(at(c.target), "new", {}, rig.calls);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.path, at(c.about));
  }
}

// The number of calls recorded when a stop signal's handler ran, the handler standing in
// for the signal's default action (the end of the process).
const std::vector<std::string>* stoppedCalls = nullptr;
// -1 means the handler has not run. sig_atomic_t and volatile make the write from the handler
// visible to the test.
volatile std::sig_atomic_t callsWhenStopped = -1;
// Reads the recorded calls through a pointer set before the signal is raised, so the count shows
// which calls came before delivery.
void noteStop(int) { callsWhenStopped = std::sig_atomic_t(stoppedCalls->size()); }

// Each case raises a stop signal inside the copy's first write. The signal must stay pending until
// the copy has the name or is removed, and be handled exactly once afterwards.
TEST(FileReplacement, AStopSignalDuringACopyComesOnlyOnceItHasTheNameOrIsGone) {
  struct Case {
    int signal;
    const char* failing;  // "write": the copy fails after the signal came
  } cases[] = {{SIGTERM, ""}, {SIGINT, ""}, {SIGTERM, "write"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (*c.failing ? ", failing copy" : ""));
    Rig rig;
    const fs::path source = rig.dir.path() / "build";
    const std::string content(200000, 'x');  // several writes
    testing::writeTextFile(source, content);
    rig.calls.failing = c.failing;
    struct sigaction note {
    }, previous{};
    // An empty sa_mask and no flags: the handler only records the count and stands in for the
    // process's end.
    note.sa_handler = noteStop;
    sigemptyset(&note.sa_mask);
    ASSERT_EQ(::sigaction(c.signal, &note, &previous), 0);
    stoppedCalls = &rig.calls.calls;
    callsWhenStopped = -1;
    // Raised from the copy's first write; whether it was then held off, not yet handled.
    int raisedAfterCalls = -1;
    bool heldDuringCopy = false;
    // Runs on every write, but raises the signal only on the first one. A signal that is blocked
    // stays pending, so being pending with the handler not yet run proves it was held off.
    rig.calls.duringWrite = [&] {
      if (raisedAfterCalls >= 0) return;
      raisedAfterCalls = int(rig.calls.calls.size());
      ::raise(c.signal);
      sigset_t pending;
      sigpending(&pending);
      heldDuringCopy = sigismember(&pending, c.signal) == 1 && callsWhenStopped == -1;
    };
    const ReplaceResult result = replaceWithCopy(source, rig.file, rig.calls);
    ::sigaction(c.signal, &previous, nullptr);

    // During the copy: in its first write, after the new file was made.
    ASSERT_GE(raisedAfterCalls, 1);
    // The signal came after "create", so a new file existed beside the target when it was raised.
    EXPECT_EQ(rig.calls.calls.front(), "create");
    EXPECT_EQ(rig.calls.calls.at(std::size_t(raisedAfterCalls)), "write");
    EXPECT_TRUE(heldDuringCopy);
    // Handled once, after the last call: the rename and the folder's flush, or the removal
    // of the partial copy.
    EXPECT_EQ(callsWhenStopped, std::sig_atomic_t(rig.calls.calls.size()));
    // A failed write must still end with "remove" before the held signal is handled, so no partial
    // copy remains.
    if (*c.failing) {
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(rig.calls.calls.back(), "remove");
      EXPECT_EQ(testing::readTextFile(rig.file), "old");
    } else {
      EXPECT_TRUE(result.ok()) << result.error.message();
      EXPECT_EQ(rig.calls.calls.back(), "flush folder");
      EXPECT_EQ(testing::readTextFile(rig.file), content);
    }
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"build", "calibration.json"}));
    sigset_t blocked;
    // After the copy, the thread's signal mask must no longer block the signal; it must be
    // unblocked as it was before.
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    EXPECT_EQ(sigismember(&blocked, c.signal), 0);  // the thread's mask as it was
  }
}

// Needs root: the entries are given owner 0 or 501 with lchown. Only regular files owned by root
// whose names match the pattern may go.
TEST(FileReplacement, TheSweepOfLeftoversRemovesOnlyRootsRegularFilesOfTheNewFilesNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "entries of another owner need root";
  testing::TempDir dir;
  const fs::path target = dir.path() / "orvane";
  testing::writeTextFile(target, "installed");
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directory(outside);
  testing::writeTextFile(outside / "precious", "keep");
  enum Kind { file, link, danglingLink, folderLink, folder, fifo };
  struct Entry {
    std::string name;
    Kind kind;
    unsigned uid;
    bool removed;
  } entries[] = {
      {temporaryNameFor("orvane"), file, 0, true},
      {".orvane.0123456789abcdef.tmp", file, 0, true},
      {".orvane.0123456789abcde.tmp", file, 0, false},
      {".orvane.0123456789abcdef0.tmp", file, 0, false},
      {".orvane.0123456789ABCDEF.tmp", file, 0, false},
      {".orvane.0123456789abcdeg.tmp", file, 0, false},
      {".orvane.0123456789abcdef.tmpx", file, 0, false},
      {".orvane.0123456789abcdef.tm", file, 0, false},
      {"orvane.0123456789abcdef.tmp", file, 0, false},
      {".orvane2.0123456789abcdef.tmp", file, 0, false},
      {".orvan.0123456789abcdef.tmp", file, 0, false},
      {".other.0123456789abcdef.tmp", file, 0, false},
      {".orvane.1111111111111111.tmp", file, 501, false},
      {".orvane.2222222222222222.tmp", link, 0, false},
      {".orvane.3333333333333333.tmp", danglingLink, 0, false},
      {".orvane.6666666666666666.tmp", folderLink, 0, false},
      {".orvane.4444444444444444.tmp", folder, 0, false},
      {".orvane.5555555555555555.tmp", fifo, 0, false},
  };
  for (const auto& e : entries) {
    const fs::path path = dir.path() / e.name;
    switch (e.kind) {
      case file:
        testing::writeTextFile(path, "half a copy");
        break;
      case link:
        fs::create_symlink(outside / "precious", path);
        break;
      case danglingLink:
        fs::create_symlink(outside / "missing", path);
        break;
      case folderLink:
        fs::create_directory_symlink(outside, path);
        break;
      case folder:
        fs::create_directory(path);
        testing::writeTextFile(path / "inside", "keep");
        break;
      case fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
    // lchown changes a link itself, never what it points at, so the owner test applies to the
    // entry the sweep sees.
    ASSERT_EQ(::lchown(path.c_str(), uid_t(e.uid), gid_t(0)), 0) << e.name;
  }

  // Every matching entry can be removed here, so nothing is reported as left.
  EXPECT_EQ(removeLeftoverNewFiles(target), std::vector<LeftoverEntry>{});
  for (const auto& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / e.name)), !e.removed) << e.name;
  EXPECT_EQ(testing::readTextFile(target), "installed");
  EXPECT_EQ(testing::readTextFile(outside / "precious"), "keep");
  // The folder link and the folder by a matching name were not followed or emptied.
  EXPECT_EQ(testing::readTextFile(dir.path() / ".orvane.4444444444444444.tmp/inside"), "keep");
}

// A failed removal is reported with the leftover's full path and the error, and the file stays.
TEST(FileReplacement, TheSweepSaysWhatItCouldNotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sweep removes root's files only";
  Rig rig;
  const fs::path leftover = rig.dir.path() / ".calibration.json.0123456789abcdef.tmp";
  testing::writeTextFile(leftover, "half");
  rig.calls.failing = "remove";
  EXPECT_EQ(removeLeftoverNewFiles(rig.file, rig.calls),
            (std::vector<LeftoverEntry>{
                {leftover, std::make_error_code(std::errc::no_space_on_device)}}));
  EXPECT_TRUE(fs::exists(leftover));
  // Nothing can be left where there is no folder.
  EXPECT_EQ(removeLeftoverNewFiles(rig.dir.path() / "missing/orvane"),
            std::vector<LeftoverEntry>{});
  EXPECT_EQ(removeLeftoverNewFiles(rig.file / "orvane"), std::vector<LeftoverEntry>{});
}

}  // namespace
}  // namespace orvane::platform
