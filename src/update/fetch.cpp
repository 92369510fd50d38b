/*
 * Fetches a release manifest over HTTP(S) and returns it only once it has parsed, suits the given
 * channel and platform, and names an artifact at an allowed origin. The URL checks come before any
 * request. The body is collected whole in memory, bounded by maxBytes, before the parser sees it.
 */
#include "update/fetch.h"

#include <algorithm>
#include <limits>

#include "update/url_policy.h"

namespace kestrilo::update {

Result<manifest::Manifest> FetchManifest(const Context& ctx, const std::string& manifestURL,
                                         std::shared_ptr<HTTPClient> client, Duration timeout, int64_t maxBytes,
                                         const std::string& channel, const std::string& platform,
                                         const std::vector<std::string>& allowedOrigins) {
  // A manifest is never read from the local file system, whatever the
  // artifact policy allows.
  const Result<ParsedURL> url = parseURL(manifestURL);
  if (Error err = validateHTTPURL(url, false)) return Fail(err);
  if (Error err = validateAllowedOrigin(url, allowedOrigins)) return Fail(err);
  if (maxBytes == 0) maxBytes = kMaxManifestBytesDefault;
  if (!client) client = DefaultHTTPClient();
  if (timeout == Duration::zero()) timeout = kManifestTimeoutDefault;

  auto [reqCtx, cancel] = WithTimeout(ctx, timeout);
  // Cancels the derived context on every return path. Being declared before the response, it is
  // destroyed after it, so the response is gone when cancel runs.
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, manifestURL);
  if (!response) return Fail(response.error());
  HTTPResponse& resp = **response;
  int status = resp.StatusCode();
  if (status < 200 || status > 299) return Fail(Error::New("manifest HTTP status " + std::to_string(status)));

  // One byte past the limit tells a body of exactly the limit from a larger one.
  const int64_t limit = maxBytes < std::numeric_limits<int64_t>::max() ? maxBytes + 1 : maxBytes;
  std::string body;
  char buf[16384];
  // With maxBytes 20000 the limit is 20001: the first read asks for at most 16384 bytes and, if
  // filled, the second for at most 3617. A read of zero bytes ends the body.
  while (static_cast<int64_t>(body.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(body.size())));
    Result<size_t> n = resp.Read(std::span<char>(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (static_cast<int64_t>(body.size()) > maxBytes) {
    return Fail(Error::New("manifest body exceeds " + std::to_string(maxBytes) + " bytes"));
  }

  manifest::ParseResult parsed = manifest::Parse(body);
  if (parsed.error) return Fail(parsed.error);
  if (Error err = parsed.manifest.ValidateFor(channel, platform)) return Fail(err);
  // The manifest's own artifact URL faces the same origin list, so an allowed manifest cannot
  // point the download elsewhere.
  if (Error err = validateAllowedOrigin(parseURL(parsed.manifest.URL), allowedOrigins)) return Fail(err);
  return std::move(parsed.manifest);
}

}  // namespace kestrilo::update
