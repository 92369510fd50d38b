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

namespace kestrilo::worker {

// A URL read once and passed on in this form: the text as given, and the
// parts that the policy and the download look at.
struct ParsedURL {
  std::string text;    // as given, for the request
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
// (or "... unexpected end of URL"). An http or https URL is read by libcurl
// too (worker/curl_url.h), as the HTTP client will hand it over, and must
// name the same host and port there (letter case and a port's leading zeros
// aside), else
//   parse "<url>": the HTTP client would read the host as "<host[:port]>"
// or, when libcurl refuses it, parse "<url>": URL rejected: <reason>.
Result<ParsedURL> parseURL(std::string_view url);

// The checks below take the outcome of parseURL, so that a URL that does not
// parse fails the first check that needs it with the parse error.

// The scheme policy: "http" and "https", and "file" when `allow_file`, compared
// in lower case. Errors: the parse error, or
//   "unsupported URL scheme %q" with the lower-cased scheme ("" when none).
Error validateHTTPURL(const Result<ParsedURL>& url, bool allow_file);

// The origin policy. An empty list allows everything, even a URL that does
// not parse. Otherwise each entry, trimmed of white space at both ends and of
// every trailing "/", is compared with the URL's origin regardless of letter
// case. Errors: the parse error, or "update URL origin is not allowed: %s"
// with the lower-cased origin.
Error validateAllowedOrigin(const Result<ParsedURL>& url, const std::vector<std::string>& allowed_origins);

// The file name under which the artifact of `url` is stored: the last
// element of the decoded path (trailing "/" dropped first). "artifact.zip"
// when the URL does not parse, the element is empty, "." or "/", or it
// contains ".." or a NUL byte.
std::string safeArtifactName(const Result<ParsedURL>& url);

}  // namespace kestrilo::worker
