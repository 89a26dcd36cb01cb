/*
 * Tests Folder, a handle on one directory, and HomeDirectory, which walks paths under a home with
 * stricter rules when it runs as root. Each test builds a fresh TempDir and plants files, links,
 * FIFOs or hard links with std::filesystem and POSIX calls. It then checks the result, and often
 * also that a target outside the planted tree kept its content. Root-only checks run only when
 * geteuid() is 0. Otherwise giveAwayWhenRoot leaves the home the runner's own, and HomeDirectory
 * is still built with runsAsRoot true so the strict walk is exercised.
 */
#include "platform/posix/home_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// The second open of day.log must append rather than truncate, so both lines remain. A link at the
// name is refused even though its target is a regular file, and the target keeps its text. The
// FIFO has no reader, and a plain write-only open of it would block, so this test returning at all
// shows openForAppend did not wait.
TEST(Folder, AppendsToRegularFilesOnlyAndNeverThroughALinkOrIntoAFifo) {
  testing::TempDir dir;
  const Folder folder = Folder::open(dir.path());
  const fs::path file = dir.path() / "day.log";
  ASSERT_TRUE(folder.openForAppend("day.log").writeAll("one\n"));
  ASSERT_TRUE(folder.openForAppend("day.log").writeAll("two\n"));
  EXPECT_EQ(testing::readTextFile(file), "one\ntwo\n");

  const fs::path target = dir.path() / "elsewhere";
  testing::writeTextFile(target, "kept\n");
  fs::create_symlink(target, dir.path() / "link.log");
  EXPECT_FALSE(folder.openForAppend("link.log").isOpen());
  EXPECT_EQ(testing::readTextFile(target), "kept\n");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0644), 0);
  EXPECT_FALSE(folder.openForAppend("fifo.log").isOpen()) << "returns at once";
}

// Once the name is taken, createNewFile throws instead of reopening it, and the first content
// stays.
TEST(Folder, CreatesOnlyNewFiles) {
  testing::TempDir dir;
  const Folder folder = Folder::open(dir.path());
  const fs::path file = dir.path() / "run.csv";
  ASSERT_TRUE(folder.createNewFile("run.csv").writeAll("a\n"));
  EXPECT_EQ(testing::readTextFile(file), "a\n");
  EXPECT_THROW(folder.createNewFile("run.csv"), fs::filesystem_error);
  EXPECT_EQ(testing::readTextFile(file), "a\n");

  // A dangling link counts as taken; creating through it would have made `missing`, which the last
  // check rules out.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.csv");
  EXPECT_THROW(folder.createNewFile("dangling.csv"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// A taken name gives an empty result, while a name that is not one plain component ("a/b", "..")
// throws, so a collision can be told from a bad argument.
TEST(Folder, MakesANewFolderOnlyWhereNothingStands) {
  testing::TempDir dir;
  const Folder folder = Folder::open(dir.path());
  auto made = folder.makeNewFolder("session");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path(), dir.path() / "session");
  ASSERT_TRUE(made->createNewFile("thermal.csv").isOpen());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "session/thermal.csv"));
  EXPECT_FALSE(folder.makeNewFolder("session")) << "taken";
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_FALSE(folder.makeNewFolder("dangling")) << "taken by a link";
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_THROW(folder.makeNewFolder("a/b"), fs::filesystem_error);
  EXPECT_THROW(folder.makeNewFolder(".."), fs::filesystem_error);
}

// removeTree deletes links inside the tree as links, so both targets under `outside` keep their
// files. Failures come back as an error_code, not an exception.
TEST(Folder, RemovesATreeWithoutFollowingAnyLinkAndTellsWhyItCouldNot) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree", outside = dir.path() / "outside";
  testing::writeTextFile(outside / "keep.txt", "keep\n");
  testing::writeTextFile(outside / "sub/deep.txt", "deep\n");
  testing::writeTextFile(tree / "a.txt", "a");
  testing::writeTextFile(tree / "sub/deeper/c.txt", "c");
  fs::create_directory_symlink(outside, tree / "sub/folderLink");
  fs::create_symlink(outside / "keep.txt", tree / "fileLink");
  fs::create_directory_symlink(outside, dir.path() / "link");
  const Folder folder = Folder::open(dir.path());

  EXPECT_EQ(folder.removeTree("tree"), std::error_code());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(folder.removeTree("link"), std::error_code()) << "a link goes itself";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_EQ(testing::readTextFile(outside / "keep.txt"), "keep\n");
  EXPECT_EQ(testing::readTextFile(outside / "sub/deep.txt"), "deep\n");

  // Once the tree is gone, both calls report ENOENT. remove on a non-empty folder reports
  // ENOTEMPTY instead of emptying it.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(folder.removeTree("tree"), missing);
  EXPECT_EQ(folder.remove("tree"), missing);
  EXPECT_EQ(folder.remove("outside"), std::make_error_code(std::errc::directory_not_empty));
}

// What a user can leave where root's walk needs a folder.
enum class Planted { folderLink, danglingLink, file, fifo };

// The parent is created first so `at` may be nested, as Library/Logs is. ASSERT_EQ here returns
// from plant only, not from the calling test.
void plant(Planted kind, const fs::path& at, const fs::path& outside) {
  fs::create_directories(at.parent_path());
  switch (kind) {
    case Planted::folderLink:
      fs::create_directory_symlink(outside, at);
      break;
    case Planted::danglingLink:
      // The link points into `outside`, so a walk that created through it would leave an entry
      // there for the caller's emptiness check to find.
      fs::create_symlink(outside / "missing", at);
      break;
    case Planted::file:
      testing::writeTextFile(at, "x");
      break;
    case Planted::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
  }
}

// A home that belongs to someone other than root: another user when we are root, else us.
void giveAwayWhenRoot(const fs::path& home) {
  // Only root can chown to another uid. Without root the home stays the runner's, and the root
  // walk still runs against it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.c_str(), 12345, 12345), 0);
  }
}

// 4 kinds × 2 places × 3 walks gives 24 runs, each in its own TempDir. Each run must throw
// NotAFolderError naming the planted path. A live or dangling link gives ELOOP and the link
// message, and a file or FIFO gives ENOTDIR. `outside` staying empty shows no walk went through a
// link.
TEST(HomeDirectory, RootsWalkInAnotherUsersHomeStopsAtAnythingButAFolder) {
  const std::string linkRefusal =
      " is a symbolic link, which root does not follow in another user's home";
  const std::function<void(const HomeDirectory&)> walks[] = {
      [](const HomeDirectory& h) { h.openFolder("Library/Logs/Orvane"); },
      [](const HomeDirectory& h) { h.makeFolders("Library/Logs/Orvane"); },
      [](const HomeDirectory& h) { h.checkFolders("Library/Logs/Orvane"); },
  };
  for (Planted kind : {Planted::folderLink, Planted::danglingLink, Planted::file, Planted::fifo}) {
    // At "Library" the walk stops at its first step. At "Library/Logs" it stops at its second,
    // since plant has already made Library a real folder.
    for (const char* where : {"Library", "Library/Logs"}) {
      for (std::size_t w = 0; w < std::size(walks); ++w) {
        SCOPED_TRACE(std::to_string(int(kind)) + " at " + where + ", walk " + std::to_string(w));
        testing::TempDir dir;
        const fs::path home = dir.path() / "home", outside = dir.path() / "outside";
        fs::create_directories(home);
        fs::create_directories(outside);
        giveAwayWhenRoot(home);
        plant(kind, home / where, outside);
        const bool link = kind == Planted::folderLink || kind == Planted::danglingLink;
        try {
          walks[w](HomeDirectory(home, /*runsAsRoot=*/true));
          ADD_FAILURE() << "walked on";
        } catch (const NotAFolderError& e) {
          EXPECT_EQ(e.what(), (home / where).string() + (link ? linkRefusal : " is not a folder"));
          EXPECT_EQ(e.code(),
                    link ? std::errc::too_many_symbolic_link_levels : std::errc::not_a_directory);
        }
        EXPECT_TRUE(fs::is_empty(outside));
      }
    }
  }
}

// day.log, made by root's walk itself, still passes the check on the second append. linked.log has
// a second hard link, so root refuses it. When running as root, roots.log is owned by root rather
// than the home's owner and is refused too.
TEST(HomeDirectory, RootAppendsInAnotherUsersHomeOnlyToAFileOfOneLinkThatTheUserOwns) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  giveAwayWhenRoot(home);
  testing::writeTextFile(dir.path() / "elsewhere", "kept\n");
  fs::create_hard_link(dir.path() / "elsewhere", home / "linked.log");
  const Folder asRoot = HomeDirectory(home, /*runsAsRoot=*/true).openFolder("");
  ASSERT_TRUE(asRoot.openForAppend("day.log").writeAll("one\n"));
  ASSERT_TRUE(asRoot.openForAppend("day.log").writeAll("two\n")) << "the user's, as made";
  EXPECT_EQ(testing::readTextFile(home / "day.log"), "one\ntwo\n");
  EXPECT_FALSE(asRoot.openForAppend("linked.log").isOpen());
  if (::geteuid() == 0) {
    testing::writeTextFile(home / "roots.log", "");
    EXPECT_FALSE(asRoot.openForAppend("roots.log").isOpen()) << "not the home owner's";
  }
  EXPECT_EQ(testing::readTextFile(dir.path() / "elsewhere"), "kept\n");
  // The user's own walk keeps the user's own hard links.
  ASSERT_TRUE(HomeDirectory(home, /*runsAsRoot=*/false)
                  .openFolder("")
                  .openForAppend("linked.log")
                  .writeAll("theirs\n"));
  // The user's append went into the shared inode, so the other name sees the new line.
  EXPECT_EQ(testing::readTextFile(dir.path() / "elsewhere"), "kept\ntheirs\n");
}

// Library is a link to `outside`, and the user's walk follows it, so the folders appear under
// `outside`. Under root the home is not given away, so it is root's own and root's walk follows
// the link as well.
TEST(HomeDirectory, LinksAreFollowedInTheUsersOwnWalkAndInRootsOwnHome) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home", outside = dir.path() / "outside";
  fs::create_directories(outside);
  plant(Planted::folderLink, home / "Library", outside);
  HomeDirectory(home, /*runsAsRoot=*/false).makeFolders("Library/Logs/Orvane");
  EXPECT_TRUE(fs::is_directory(outside / "Logs/Orvane"));
  if (::geteuid() == 0) {
    // A home of root's own: its links are root's.
    HomeDirectory(home, /*runsAsRoot=*/true).makeFolders("Library/Application Support");
    EXPECT_TRUE(fs::is_directory(outside / "Application Support"));
  }
}

// below gives the part of a path under the home, or nullopt. Both the link spelling and the
// resolved one map to the same relative path. ".." and a trailing slash are normalized, and the
// home itself gives an empty path. A sibling sharing the prefix ("homely"), a path leaving by
// "..", and a relative path are not below.
TEST(HomeDirectory, TellsWhichPathsLieBelowIt) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "real", link = dir.path() / "home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  const HomeDirectory home(link, /*runsAsRoot=*/true);
  EXPECT_EQ(home.below(link / "Library/x"), fs::path("Library/x"));
  EXPECT_EQ(home.below(link / "a/../b/"), fs::path("b"));
  EXPECT_EQ(home.below(link), fs::path());
  EXPECT_EQ(home.below(real / "logs"), fs::path("logs")) << "the resolved spelling";
  EXPECT_EQ(home.below(dir.path() / "homely"), std::nullopt);
  EXPECT_EQ(home.below(link / "../other"), std::nullopt);
  EXPECT_EQ(home.below("home/x"), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
