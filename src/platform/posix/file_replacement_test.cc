#include "platform/posix/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "recording_file_calls.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using orvane::testing::RecordingCalls;

// A folder holding "calibration.json" with the old content, open for replacements in it.
struct Rig {
  Rig() {
    testing::writeTextFile(file, "old");
    folder = FileHandle(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::TempDir dir;
  const fs::path file = dir.path() / "calibration.json";
  FileHandle folder;
  RecordingCalls calls;
};

// The new content in two writes, as a copy writes it.
const ContentWriter inTwoParts = [](const auto& write) {
  if (auto error = write("ne")) return error;
  return write("w");
};

TEST(FileReplacement, TheNewFileIsOnTheDiskBeforeItTakesTheNameAndTheFolderAfterwards) {
  NewFileRules owned;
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
    const ReplaceResult result =
        c.inParts
            ? replaceFileAt(rig.folder.fd(), "calibration.json", inTwoParts, c.rules, rig.calls)
            : replaceFileAt(rig.folder.fd(), "calibration.json", "new", c.rules, rig.calls);
    EXPECT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(rig.calls.calls, c.calls);
    EXPECT_EQ(testing::readTextFile(rig.file), "new");
    EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
    EXPECT_TRUE(result.temporaryName.starts_with(".calibration.json.")) << result.temporaryName;
    if (c.rules.exactMode) {
      EXPECT_EQ(fs::status(rig.file).permissions(), fs::perms(0640));
    }
  }
}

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
    write("ne");
    return unreadable;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.failing ? c.failing : "the content's own error");
    Rig rig;
    rig.calls.failing = c.failing;
    const ReplaceResult result =
        *c.failing
            ? replaceFileAt(rig.folder.fd(), "calibration.json", "new", {}, rig.calls)
            : replaceFileAt(rig.folder.fd(), "calibration.json", failingSource, {}, rig.calls);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(rig.calls.calls, c.calls);
    EXPECT_EQ(testing::readTextFile(rig.file), "old");
    EXPECT_EQ(rig.names(), std::vector<std::string>{"calibration.json"});
  }
}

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

TEST(FileReplacement, ALinkAtTheNameIsReplacedAndWhatItPointsAtKept) {
  Rig rig;
  const fs::path link = rig.dir.path() / "link.json";
  fs::create_symlink(rig.file, link);
  ASSERT_TRUE(replaceFile(link, "new").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::readTextFile(link), "new");
  EXPECT_EQ(testing::readTextFile(rig.file), "old");
}

TEST(FileReplacement, ACopyKeepsTheSourcesPermissionsAndAFailedOneTheOldFile) {
  Rig rig;
  const fs::path source = rig.dir.path() / "build";
  // Larger than one read, so that it takes several writes.
  std::string content(200000, 'x');
  content.back() = 'y';
  testing::writeTextFile(source, content);
  fs::permissions(source, fs::perms(0750));
  const mode_t umask = ::umask(077);  // the copy's mode is the source's all the same
  const ReplaceResult copied = replaceWithCopy(source, rig.file);
  ::umask(umask);
  ASSERT_TRUE(copied.ok()) << copied.error.message();
  EXPECT_EQ(testing::readTextFile(rig.file), content);
  EXPECT_EQ(fs::status(rig.file).permissions(), fs::perms(0750));

  testing::writeTextFile(rig.file, "old");
  const ReplaceResult missing = replaceWithCopy(rig.dir.path() / "missing", rig.file);
  EXPECT_EQ(missing.error, std::make_error_code(std::errc::no_such_file_or_directory));
  const ReplaceResult folder = replaceWithCopy(rig.dir.path(), rig.file);
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(testing::readTextFile(rig.file), "old");
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"build", "calibration.json"}));
}

}  // namespace
}  // namespace orvane::platform
