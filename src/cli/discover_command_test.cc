/*
 * Tests for the `discover` command, run in-process on a FakePlatform whose SMC is an emulated
 * machine with keys chosen to fall on either side of each decoding range in the report, plus keys
 * whose info or read fails. DiscoverRig runs a Discover command and keeps what it printed, so each
 * test compares the report text line by line. Later tests send the report to a file with `output`
 * and check what stands at the path afterwards: a regular file, a link, a FIFO, a device or a
 * failed path. They also check that no extra file is left in the folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "fan_test_support.h"
#include "test_support.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::TempDir;

// The report counts 20 keys: the 19 listed here and a "#KEY" row that comes first.
platform::EmulatedMachine keyDumpMachine() {
  auto m = testing::machineWith({
      {"FNum", "ui8 ", "02"},
      {"F0Ac", "flt ", "00401c45"},          // 2500.0
      {"F1Mx", "flt ", "00401c46"},          // 10000.0
      {"F2Mx", "flt ", "00421c46"},          // 10000.5
      {"F3Ac", "flt ", "0000a0c0"},          // -5.0
      {"F4Ac", "flt ", "0000c07f"},          // NaN
      {"TC0P", "flt ", "00003542"},          // 45.25
      {"TC1P", "flt ", "00000000"},          // 0.0
      {"TC2P", "flt ", "00001643"},          // 150.0
      {"TG0B", "ioft", "00802d0000000000"},  // 45.5
      {"TG1B", "ioft", "00802d00"},          // 45.5, but size 4
      {"B0Te", "flt ", "00003442"},          // 45.0
      {"F0md", "ui8 ", "01"},
      {"TH0x", "sp78", "2d80"},
      {"Fbad", "flt ", "00003442"},
      {"Tbad", "flt ", "00003442"},
      {"tlow", "flt ", "00003442"},
      {"RPlt", "ch8*", "6a3531366d000000"},
      {"LONG", "ch8*", std::string(80, '0')},  // 40 bytes, 32 of them readable
  });
  m.find("Fbad")->failInfo = true;
  m.find("Tbad")->failRead = true;
  return m;
}

// Built here on its own rather than shared, so a change to the command's rule shows up as a
// failure.
const std::string rule = [] {
  std::string s;
  for (int i = 0; i < 72; ++i) s += "\u2500";
  return s;
}();

// Only the model is set in DiscoverRig; the date and macOS lines must match what FakePlatform
// reports by itself.
const std::string header =
    "Orvane Key Dump\n"
    "Date: 2025-01-31T12:00:00Z\n"
    "Machine: MacBookPro18,3\n"
    "macOS: Version 14.5 (Build 23F79)\n";

struct DiscoverRig {
  DiscoverRig() : fake(keyDumpMachine()) { fake.system.model = "MacBookPro18,3"; }
  std::string run(const Discover& command) {
    // Clears `out` so each run's output stands alone; `err` is never cleared. The returned text is
    // empty on success.
    out.str("");
    return testing::runCommand(command, fake.platform, out, err);
  }
  testing::FakePlatform fake;
  std::ostringstream out, err;
};

TEST(DiscoverCommandTest, ReportListsEveryKeyWithItsDecodedReading) {
  DiscoverRig rig;
  EXPECT_EQ(rig.run(Discover{}), "");
  const std::string zeros32 =
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00";
  // The Fbad and Tbad rows end in two spaces, since they have no bytes. LONG shows only 32 bytes
  // against a size of 40.
  EXPECT_EQ(rig.out.str(), header + "Keys found: 20\n" + rule + "\n" +
                               "Key    Type   Size  Value\n" + rule + "\n" +
                               "#KEY   ui32      4  00 00 00 14\n"
                               "FNum   ui8       1  02 = 2\n"
                               "F0Ac   flt       4  00 40 1c 45 = 2500 RPM\n"
                               "F1Mx   flt       4  00 40 1c 46 = 10000 RPM\n"
                               "F2Mx   flt       4  00 42 1c 46\n"
                               "F3Ac   flt       4  00 00 a0 c0\n"
                               "F4Ac   flt       4  00 00 c0 7f\n"
                               "TC0P   flt       4  00 00 35 42 = 45.2 C\n"
                               "TC1P   flt       4  00 00 00 00\n"
                               "TC2P   flt       4  00 00 16 43\n"
                               "TG0B   ioft      8  00 80 2d 00 00 00 00 00 = 45.5 C\n"
                               "TG1B   ioft      4  00 80 2d 00\n"
                               "B0Te   flt       4  00 00 34 42\n"
                               "F0md   ui8       1  01 = 1\n"
                               "TH0x   sp78      2  2d 80\n"
                               "Fbad   ????      0  \n"
                               "Tbad   flt       4  \n"
                               "tlow   flt       4  00 00 34 42\n"
                               "RPlt   ch8*      8  6a 35 31 36 6d 00 00 00\n"
                               "LONG   ch8*     40  " +
                               zeros32 + "\n");
}

// "#KEY" matches none of these prefixes, and "Z" matches nothing, yet the header is still printed.
TEST(DiscoverCommandTest, FilterIsACaseSensitivePrefix) {
  const struct {
    const char* filter;
    std::vector<std::string> keys;
  } cases[] = {
      {"T", {"TC0P", "TC1P", "TC2P", "TG0B", "TG1B", "TH0x", "Tbad"}},
      {"t", {"tlow"}},
      {"F0", {"F0Ac", "F0md"}},
      {"Z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    DiscoverRig rig;
    EXPECT_EQ(rig.run(Discover{c.filter, std::nullopt}), "");
    std::istringstream in(rig.out.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[4], "Keys found: " + std::to_string(c.keys.size()));
    std::vector<std::string> listed;
    // Every key here has four characters, so the first four characters of a row are its key.
    for (std::size_t i = 8; i < lines.size(); ++i) listed.push_back(lines[i].substr(0, 4));
    EXPECT_EQ(listed, c.keys);
  }
}

// Runs in `dir` as the working directory and goes back afterwards.
class InDirectory {
 public:
  // The working directory is process-wide; restoring it in the destructor keeps later tests'
  // relative paths where they were.
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(DiscoverCommandTest, OutputWritesTheReportWithoutAFinalLineBreak) {
  DiscoverRig rig;
  ASSERT_EQ(rig.run(Discover{"F0", std::nullopt}), "");
  const std::string printed = rig.out.str();

  TempDir dir;
  // The older text is replaced, not appended to: the file must equal the report exactly.
  std::ofstream(dir.path() / "dump.txt") << "an older dump\n";
  {
    InDirectory cd(dir.path());
    // The relative "dump.txt" resolves against the directory set by InDirectory.
    EXPECT_EQ(rig.run(Discover{"F0", "dump.txt"}), "");
  }
  EXPECT_EQ(rig.out.str(), "Wrote 2 keys to dump.txt\n");
  EXPECT_EQ(fileText(dir.path() / "dump.txt") + "\n", printed);
  // A single entry means nothing else, such as a temporary file, was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Only a regular file or a new path is replaced; in a user's own run a link to a regular
// file replaces its target and stays; a device or FIFO is written into and stays what it
// is, in root's run too.
TEST(DiscoverCommandTest, OutputKeepsWhatStandsAtThePath) {
  DiscoverRig rig;
  // A non-zero uid is a user's run; zero, set below, is root's.
  rig.fake.system.uid = 501;
  ASSERT_EQ(rig.run(Discover{"F0", std::nullopt}), "");
  std::string report = rig.out.str();
  report.pop_back();  // the file has no final line break

  TempDir dir;
  const fs::path real = dir.path() / "real.txt", link = dir.path() / "link.txt";
  std::ofstream(real) << "an older dump\n";
  // The link's target is relative, so it resolves against the link's own folder.
  fs::create_symlink("real.txt", link);
  EXPECT_EQ(rig.run(Discover{"F0", link.string()}), "");
  EXPECT_EQ(rig.out.str(), "Wrote 2 keys to " + link.string() + "\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fileText(real), report);
  rig.fake.system.uid = 0;

  // A reader is on the FIFO already, so the write goes straight into the pipe.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end with O_NONBLOCK returns at once; with a reader present, the command's
  // write does not wait for one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(rig.run(Discover{"F0", fifo.string()}), "");
  // The buffer is 16 bytes larger than the report, so any extra byte written would show up in the
  // comparison.
  std::string piped(report.size() + 16, '\0');
  const ssize_t n = ::read(reader, piped.data(), piped.size());
  ::close(reader);
  // read returns -1 on failure; that is clamped to an empty string so the comparison fails
  // cleanly.
  piped.resize(n > 0 ? std::size_t(n) : 0);
  EXPECT_EQ(piped, report);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Creating a device needs the process's real root, whatever uid the fake reports.
  if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  // A stand-in for /dev/null, with its device numbers (1, 3 on Linux; others on macOS).
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const fs::path device = dir.path() / "null";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, null.st_rdev), 0);
  ASSERT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(rig.run(Discover{"F0", device.string()}), "");
  EXPECT_EQ(rig.out.str(), "Wrote 2 keys to " + device.string() + "\n");
  EXPECT_TRUE(fs::is_character_file(device));
  // No temporary file is left behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// The error names what failed, the file or the folder on the way, before the system's
// reason; root's run and a user's name the same.
TEST(DiscoverCommandTest, AFailedWriteLeavesWhatWasAtThePathAndNamesIt) {
  const std::string older = "an older dump\n";
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns the output path
    std::string error;                                 // "@" stands for the test's folder
  } cases[] = {
      {"the file cannot be written in full",
       [&](const fs::path& dir) {
         std::ofstream(dir / "dump.txt") << older;
         return dir / "dump.txt";
       },
       "@/dump.txt: File too large"},
      {"the path is a directory",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "dump.txt");
         std::ofstream(dir / "dump.txt" / "inside") << older;
         return dir / "dump.txt";
       },
       "@/dump.txt: Is a directory"},
      {"the parent is a regular file",
       [&](const fs::path& dir) {
         std::ofstream(dir / "dump.txt") << older;
         return dir / "dump.txt" / "report.txt";
       },
       "@/dump.txt: Not a directory"},
      {"the parent is missing",
       [&](const fs::path& dir) {
         std::ofstream(dir / "dump.txt") << older;
         return dir / "missing" / "report.txt";
       },
       "@/missing: No such file or directory"},
  };
  // Each case runs with uid 0 and with a user's uid, and must give the same error in both.
  for (const unsigned uid : {0u, 501u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (uid == 0 ? ", root's run" : ", a user's run"));
      TempDir dir;
      const fs::path target = c.prepare(dir.path());
      DiscoverRig rig;
      rig.fake.system.uid = uid;
      std::string error;
      {
        // The limit lives only in this block, so it is lifted before the file is read back. It
        // sits just above the older file's length, far below a full report.
        std::optional<testing::FileSizeLimit> limit;
        if (c.error.ends_with("File too large")) limit.emplace(older.size() + 4);
        error = rig.run(Discover{std::nullopt, target.string()});
      }
      std::string expected = c.error;
      // Only the first '@' is replaced, with the test's own folder.
      expected.replace(expected.find('@'), 1, dir.path().string());
      EXPECT_EQ(error, expected);
      EXPECT_EQ(rig.out.str(), "");
      // In the directory case the older text sits in the file inside that directory.
      const fs::path kept = fs::is_directory(dir.path() / "dump.txt")
                                ? dir.path() / "dump.txt" / "inside"
                                : dir.path() / "dump.txt";
      EXPECT_EQ(fileText(kept), older);
      // No temporary file is left behind.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
}

}  // namespace
}  // namespace orvane::cli
