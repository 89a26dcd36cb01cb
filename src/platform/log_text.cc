/*
 * Escapes each byte on its own. A backslash and the three common controls become two-character
 * escapes, and any other control or 0x7F becomes \x plus two lowercase hex digits: 0x1B gives
 * "\x1b".
 */
#include "platform/log_text.h"

namespace orvane::platform {

std::string escapeControlCharacters(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    // The unsigned copy keeps bytes of 0x80 and above from turning negative, so they pass
    // unchanged instead of testing below 0x20.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace orvane::platform
