/*
 * Turns a raw kernel command-name field into UTF-8 text. It cuts the bytes at the first NUL or at
 * 16 bytes, then walks them: it copies ASCII bytes and well-formed multibyte sequences, and writes
 * U+FFFD once for each maximal ill-formed subpart.
 */
#include "core/process_name.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvane {
namespace {

constexpr std::size_t nameField = 16;
constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::string processNameText(std::string_view raw) {
  // With no NUL, find returns npos and min picks 16. With a NUL at index 4, only 4 bytes are kept.
  raw = raw.substr(0, std::min(raw.find('\0'), nameField));
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = std::uint8_t(raw[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in.
    std::size_t length = 0;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF leave length at 0 and are replaced on their own.
    std::uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // These bounds follow UTF-8's rules: they exclude overlong forms (E0, F0), surrogates (ED)
      // and code points above U+10FFFF (F4).
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    std::size_t j = i + 1;
    if (length > 0) {
      // The loop stops at the first byte that doesn't fit, or at the end of input. j then marks
      // the end of the maximal subpart.
      for (; j < i + length && j < raw.size(); ++j) {
        const auto c = std::uint8_t(raw[j]);
        const bool fits = j == i + 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
      }
    }
    // For a trailing E2 82, j stops at i+2, short of i+3. Both bytes therefore become one U+FFFD.
    if (length > 0 && j == i + length) {
      out.append(raw.substr(i, length));
    } else {
      out += replacement;
    }
    // j is always at least i+1, so the loop advances. A byte that broke a sequence is read again
    // as a new lead.
    i = j;
  }
  return out;
}

}  // namespace orvane
