#pragma once

#include <string>
#include <string_view>

namespace orvane {

// A process's short command name as the kernel's process table holds it (a 17-byte field:
// at most 16 bytes before a terminating NUL): the bytes up to the first NUL, never more
// than 16, read as UTF-8 in which every ill-formed sequence (each maximal subpart) becomes
// U+FFFD.
std::string processNameText(std::string_view raw);

}  // namespace orvane
