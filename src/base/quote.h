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

}  // namespace kestrilo
