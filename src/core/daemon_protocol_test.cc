/*
 * Checks the request-side protocol helpers against tables of inputs and expected results: trimming
 * and UTF-8 rejection in receivedText, separators in splitAtSpaces, and accepted number forms in
 * parseRPM.
 */
#include "core/daemon_protocol.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(DaemonProtocol, ReceivedText) {
  // Any invalid UTF-8 empties the whole text, not just the bad bytes, so a request cut inside a
  // character reads as "".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"max\n", "max"},
      {"\t\r\n max \r\n", "max"},
      {"\u00a0\u3000max\u2028\u0085", "max"},  // Unicode spaces and line breaks
      {"set \u00a02500", "set \u00a02500"},    // inside, nothing changes
      {"\xc0\xafmax", ""},                     // overlong form
      {"\xed\xa0\x80", ""},                    // surrogate
      {"\xf4\x90\x80\x80", ""},                // past U+10FFFF
      {"caf\xc3", ""},                         // cut inside a character
      {"caf\xc3\xa9\n", "caf\u00e9"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(receivedText(bytes), text) << bytes;
}

TEST(DaemonProtocol, SplitAndRPM) {
  EXPECT_EQ(splitAtSpaces("  set   2500 x "), (std::vector<std::string_view>{"set", "2500", "x"}));
  // Only the space character separates pieces, so a tab stays inside one piece.
  EXPECT_EQ(splitAtSpaces("set\t2500"), (std::vector<std::string_view>{"set\t2500"}));
  EXPECT_TRUE(splitAtSpaces("").empty());
  // 0x1.4p11 is 1.25 × 2^11 = 2560; 1e39 overflows a float to infinity and fails the finiteness
  // check; the leading \v is refused before strtof could skip it.
  const std::vector<std::pair<std::string, std::optional<float>>> rpms = {
      {"2500", 2500.0f},   {"+2.5e3", 2500.0f},
      {"-10.75", -10.75f}, {"0x1.4p11", 2560.0f},
      {"2500rpm", {}},     {"nan", {}},
      {"-inf", {}},        {"1e39", {}},
      {"\v2500", {}},      {"", {}},
  };
  for (const auto& [piece, rpm] : rpms) EXPECT_EQ(parseRPM(piece), rpm) << piece;
}

}  // namespace
}  // namespace orvane
