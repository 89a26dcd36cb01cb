#pragma once

#include <optional>
#include <system_error>

namespace orvane::platform {

// The null device on each of standard input, output and error that the caller left closed
// (`orvane max >&-`), so that no file or socket the program opens later takes descriptor 0,
// 1 or 2 and receives the command's lines: the event log would. Call first thing in
// `main`, before anything opens a descriptor. With every stream open it costs one fcntl(2)
// each and changes nothing. The null device is inherited by child processes, as the
// streams are. The system's error when the null device cannot be opened.
std::error_code openClosedStandardStreams();

// The width in columns of the terminal on standard output; none when it is no terminal.
std::optional<int> standardOutputColumns();

}  // namespace orvane::platform
