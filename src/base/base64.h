// Base64 in its standard alphabet with padding (RFC 4648, section 4), the form
// in which keys and signatures travel in text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::base64 {

std::string Encode(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of four,
// at most two "=" and only at the end, unused bits zero; no white space.
// Anything else fails with "invalid base64".
Result<std::string> Decode(std::string_view text);

}  // namespace kestrilo::base64
