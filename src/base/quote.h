// Quote renders a text in double quotes with backslash escapes for quotes,
// backslashes, control and non-printable characters (the %q of error texts).
#pragma once

#include <string>
#include <string_view>

namespace kestrilo {

std::string Quote(std::string_view s);

}  // namespace kestrilo
