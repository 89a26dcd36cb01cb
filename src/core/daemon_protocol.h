#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The daemon's line protocol, both sides: one request line and one reply line per
// connection.

// The server reads a request in one read of at most this many bytes; the rest is never
// read.
inline constexpr std::size_t maxRequestBytes = 255;
// The client reads a reply in one read of at most this many bytes.
inline constexpr std::size_t maxReplyBytes = 8191;

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `text` without Unicode white space and line breaks at either end (`text` must be valid
// UTF-8). With `lineBreaks` false only white space within a line is trimmed (spaces, tabs
// and the other space separators), so line breaks stay.
std::string_view trimWhiteSpace(std::string_view text, bool lineBreaks = true);

// The received text of a request: its bytes as UTF-8 (invalid UTF-8 counts as empty),
// trimmed.
std::string receivedText(std::string_view bytes);

// The pieces of `text` split at the space character alone, empty pieces dropped.
std::vector<std::string_view> splitAtSpaces(std::string_view text);

// The RPM argument of "set": the whole piece in the standard text form of a floating-point
// number (sign, digits, fraction, exponent; hexadecimal too), as a finite 32-bit float;
// none otherwise.
std::optional<float> parseRPM(std::string_view piece);

// A reply as the client reads it: the bytes as UTF-8 (invalid UTF-8 gives the empty text),
// trimmed; an error reply ("error:" at the start, case included) yields its error text.
struct ClientReply {
  std::string text;    // the trimmed reply, or the error text
  bool error = false;  // an "error:" reply
};
ClientReply readClientReply(std::string_view bytes);

}  // namespace orvane
