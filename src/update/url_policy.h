// The launcher's URL policy for the manifest and the artifact: which schemes
// may be used at all, from which origins they may come, and the file name a
// downloaded artifact gets. URLs are read with an RFC 3986 parser that keeps
// the text as written (host case, port digits, IPv6 brackets).
//
// Pure functions: no state, no locks, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrilo::update {

// The parts of a URL that the policy looks at.
struct ParsedURL {
  std::string scheme;  // lower case; empty for a relative reference
  // Lower-cased scheme, "://", and the host as written with the port when
  // one is written (no default port added or removed, no user information).
  std::string origin;
  // The path, percent-decoded, without query or fragment; "" when the URL
  // has none. May hold any byte, NUL included.
  std::string path;
};

// Parses `url` as an RFC 3986 URI reference. A syntax error gives
//   parse "<url>": invalid character "<c>" at offset <n>
// (or "... unexpected end of URL").
Result<ParsedURL> parseURL(std::string_view url);

// The scheme policy: "http" and "https", and "file" when `allowFile`, compared
// in lower case. Errors: the parse error, or
//   "unsupported URL scheme %q" with the lower-cased scheme ("" when none).
Error validateHTTPURL(std::string_view url, bool allowFile);

// The origin policy. An empty list allows everything. Otherwise each entry,
// trimmed of white space at both ends and of every trailing "/", is compared
// with the URL's origin regardless of letter case. Errors: the parse error,
// or "update URL origin is not allowed: %s" with the lower-cased origin.
Error validateAllowedOrigin(std::string_view url, const std::vector<std::string>& allowedOrigins);

// The file name under which the artifact of `url` is stored: the last
// element of the decoded path (trailing "/" dropped first). "artifact.zip"
// when the URL does not parse, the element is empty, "." or "/", or it
// contains ".." or a NUL byte.
std::string safeArtifactName(std::string_view url);

}  // namespace kestrilo::update
