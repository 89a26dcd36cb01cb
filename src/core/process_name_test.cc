/*
 * Checks processNameText against a table of raw fields and expected text, covering the NUL and
 * 16-byte cuts and several kinds of ill-formed UTF-8.
 */
#include "core/process_name.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ProcessName, CutsAtNulAndSixteenBytesAndReplacesIllFormedUtf8) {
  using namespace std::string_literals;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"WindowServer", "WindowServer"},
      {"with\0nul"s, "with"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad\xFF", "bad" + r},
      {"cut\xE2\x82", "cut" + r},   // one maximal subpart
      {"\xED\xA0\x80", r + r + r},  // a surrogate is three errors
      {"\xC0\xAF", r + r},          // overlong
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {std::string(15, 'a') + "\xE2\x82\xAC", std::string(15, 'a') + r},  // cut mid-character
  };
  // The raw bytes are streamed into the failure message so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(processNameText(c.raw), c.text) << c.raw;
}

}  // namespace
}  // namespace orvane
