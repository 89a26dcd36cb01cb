/*
 * Escapes bytes so that a text stays on one log line. escapeLineBreaks rewrites only line feed and
 * carriage return. escapeControlCharacters also escapes backslash, tab and every other byte below
 * 0x20 or equal to 0x7F. Both use lineBreakEscape, so they agree on "\n" and "\r".
 */
#include "platform/posix/log_text.h"

namespace orvane::platform {

namespace {

// The escape of a line break, or none for any other byte.
const char* lineBreakEscape(char c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  return nullptr;
}

}  // namespace

std::string escapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (const char* escape = lineBreakEscape(c)) {
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeControlCharacters(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (const char* escape = lineBreakEscape(c)) {
      out += escape;
      continue;
    }
    switch (c) {
      case '\\':
        // Doubling the backslash keeps an escaped newline apart from a literal backslash followed
        // by n.
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes 0x80 and above pass unchanged, so UTF-8 survives. For example, 0x1b becomes "\x1b"
        // through hex[1] and hex[11].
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
