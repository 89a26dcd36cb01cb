#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

// `line` with every control character (below 0x20, and 0x7F) written as an escape ("\n",
// "\t", "\r", "\\x1b"; a backslash as "\\\\"), so that one line stays one record in a
// line-based log whatever text it carries. Other bytes pass unchanged.
std::string escapeControlCharacters(std::string_view line);

}  // namespace orvane::platform
