// Quote renders a text in double quotes with backslash escapes for quotes,
// backslashes, control and non-printable characters (the %q of error texts).
#pragma once

#include <string>
#include <string_view>

namespace kestrilo {

std::string Quote(std::string_view s);

// Quote for a text that comes from outside and may be of any length: at most
// `max_bytes` bytes of it (cut on a character boundary) are quoted, followed by
// "..." outside the quotes when it was cut, so an error built from a remote value
// stays small enough to travel in a status reply.
inline constexpr size_t kQuoteShortMax = 64;
std::string QuoteShort(std::string_view s, size_t max_bytes = kQuoteShortMax);

// The same cut for a text kept as it is, unquoted: `s` itself when it has at
// most `max_bytes` bytes, else its first `max_bytes` bytes at most (cut on a
// character boundary) followed by "...". For a text that another process
// sends and this one passes on, such as an error.
std::string Shorten(std::string_view s, size_t max_bytes);

}  // namespace kestrilo
