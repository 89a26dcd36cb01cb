/*
 * Checks failureText with a path, with no path, with a relative path kept as given, and with
 * filesystem_error carrying none, one or two paths. The expected reasons are the system's messages
 * for ENOENT and EACCES.
 */
#include "platform/posix/failure_text.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(FailureText, NamesThePathBeforeTheSystemsReason) {
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a path", failureText("/bin/launchctl", missing),
       "/bin/launchctl: No such file or directory"},
      {"no path", failureText(fs::path(), missing), "No such file or directory"},
      {"a relative path, as given", failureText("out/keys.txt", denied),
       "out/keys.txt: Permission denied"},
      {"a thrown error with one path",
       failureText(fs::filesystem_error("Couldn't open folder", "/no/such", missing)),
       "/no/such: No such file or directory"},
      // A replacement names the new file beside the name first, the name second.
      {"a thrown error with two paths",
       failureText(fs::filesystem_error("Couldn't write file", "/a/.keys.txt.0123.tmp",
                                        "/a/keys.txt", denied)),
       "/a/keys.txt: Permission denied"},
      {"a thrown error with none", failureText(fs::filesystem_error("Couldn't", missing)),
       "No such file or directory"},
  };
  // Every text is computed when the array is built, so an exception from failureText fails the
  // whole test rather than one case; the name marks which case differs.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

}  // namespace
}  // namespace orvane::platform
