/*
 * Checks escapeControlCharacters against input/record pairs. These are a plain line, a newline
 * that would start a forged second record, mixed control bytes, a backslash, and non-ASCII UTF-8,
 * which must pass unchanged.
 */
#include "platform/posix/log_text.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(LogText, ControlCharactersCannotStartAnotherRecord) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Orvane daemon: received: max", "Orvane daemon: received: max"},
      {"received: max\nOrvane daemon: forged", "received: max\\nOrvane daemon: forged"},
      {"a\r\tb\x1b[2Jc\x7f", "a\\r\\tb\\x1b[2Jc\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"woke \u2014 caf\u00e9", "woke \u2014 caf\u00e9"},
  };
  for (const auto& [line, record] : rows) EXPECT_EQ(escapeControlCharacters(line), record);
}

}  // namespace
}  // namespace orvane::platform
