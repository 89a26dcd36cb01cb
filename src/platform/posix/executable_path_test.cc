/*
 * Tests executablePathFrom against a fake loader whose query records every buffer size it is
 * offered. One test checks that an absolute path, a path through a link and a dot-dot, and a path
 * relative to the working directory all resolve to the same canonical file. It also checks that
 * this takes one query, or two when the loader wants 1500 bytes. The other test checks for an
 * empty result on refusals, on a second failure, on a missing file and on an empty report.
 */
#include "platform/posix/executable_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// A loader that reports `path`, refusing buffers smaller than `wants` bytes (by default
// the path and its terminating zero) and, `refusals` times, any buffer at all.
struct FakeLoader {
  explicit FakeLoader(std::string p, std::uint32_t w = 0, int r = 0, bool more = true)
      : path(std::move(p)), wants(w), refusals(r), asksForMore(more) {}
  std::string path;
  std::uint32_t wants;
  int refusals;
  bool asksForMore;
  std::vector<std::uint32_t> offered;

  ExecutablePathQuery query() {
    return [this](char* buffer, std::uint32_t& size) {
      offered.push_back(size);
      const std::uint32_t needed = wants ? wants : std::uint32_t(path.size() + 1);
      // A refusal that leaves size unchanged (asksForMore false) ends executablePathFrom after one
      // query, since no larger buffer is asked for. A refusal that raises size gets exactly one
      // retry.
      if (refusals > 0 || size < needed) {
        --refusals;
        if (asksForMore) size = needed;
        return -1;
      }
      std::memcpy(buffer, path.c_str(), path.size() + 1);
      return 0;
    };
  }
};

TEST(ExecutablePath, ResolvesWhatTheLoaderReports) {
  testing::TempDir dir;
  // Canonical because the temporary directory may itself lie behind a link, and executablePathFrom
  // returns canonical paths, so a plain path could compare unequal.
  const fs::path file = fs::canonical(dir.path()) / "bin/orvane";
  testing::writeTextFile(file, "");
  fs::create_directories(dir.path() / "sub");
  fs::create_symlink(file, dir.path() / "link");
  struct Case {
    const char* name;
    std::string reported;
    std::uint32_t wants;
    std::vector<std::uint32_t> offered;
  };
  const std::vector<Case> cases = {
      {"absolute", file.string(), 0, {1024}},
      {"through a link and a dot-dot", (dir.path() / "sub/../link").string(), 0, {1024}},
      {"relative to the working directory", fs::relative(file).string(), 0, {1024}},
      {"asking for a larger buffer", file.string(), 1500, {1024, 1500}},
  };
  for (const auto& c : cases) {
    FakeLoader loader{c.reported, c.wants};
    EXPECT_EQ(executablePathFrom(loader.query()), file) << c.name;
    EXPECT_EQ(loader.offered, c.offered) << c.name;
  }
}

TEST(ExecutablePath, EmptyWhenTheLoaderFailsOrTheFileIsGone) {
  testing::TempDir dir;
  const std::string gone = (dir.path() / "orvane").string();
  FakeLoader noReason{gone, 0, 1, /*asksForMore=*/false};
  // Refuses both the 1024-byte buffer and the 1500-byte one it asks for, so the retry fails too
  // and no third query is made.
  FakeLoader twice{gone, 1500, 2};
  FakeLoader noFile{gone};
  FakeLoader empty{""};
  EXPECT_EQ(executablePathFrom(noReason.query()), fs::path());
  EXPECT_EQ(noReason.offered, (std::vector<std::uint32_t>{1024})) << "asked once only";
  EXPECT_EQ(executablePathFrom(twice.query()), fs::path());
  EXPECT_EQ(twice.offered, (std::vector<std::uint32_t>{1024, 1500}));
  EXPECT_EQ(executablePathFrom(noFile.query()), fs::path());
  EXPECT_EQ(executablePathFrom(empty.query()), fs::path());
  // The same file, once there, is found: the failures above are the file's absence.
  testing::writeTextFile(gone, "");
  FakeLoader found{gone};
  EXPECT_EQ(executablePathFrom(found.query()), fs::canonical(gone));
}

}  // namespace
}  // namespace orvane::platform
