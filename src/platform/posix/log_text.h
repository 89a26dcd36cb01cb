#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

// `line` with every control character (below 0x20, and 0x7F) written as an escape ("\n",
// "\t", "\r", "\\x1b"; a backslash as "\\\\"), so that one line stays one record in a
// line-based log whatever text it carries. Other bytes pass unchanged.
std::string escapeControlCharacters(std::string_view line);

// `text` with only its line feeds and carriage returns written as those escapes ("\n",
// "\r"); every other byte passes unchanged. A one-line reply that echoes a text stays one
// line.
std::string escapeLineBreaks(std::string_view text);

}  // namespace orvane::platform
