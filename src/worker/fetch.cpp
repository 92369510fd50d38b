#include "worker/fetch.h"

#include <algorithm>
#include <limits>

#include "worker/url_policy.h"

namespace kestrilo::update {

Result<manifest::Manifest> FetchManifest(const Context& ctx, const std::string& manifest_url,
                                         std::shared_ptr<HTTPClient> client, Duration timeout, int64_t max_bytes,
                                         const std::string& channel, const std::string& platform,
                                         const std::vector<std::string>& allowed_origins) {
  // A manifest is never read from the local file system, whatever the
  // artifact policy allows.
  const Result<ParsedURL> url = parseURL(manifest_url);
  if (Error err = validateHTTPURL(url, false)) return Fail(err);
  if (Error err = validateAllowedOrigin(url, allowed_origins)) return Fail(err);
  if (max_bytes == 0) max_bytes = kMaxManifestBytesDefault;
  if (!client) client = DefaultHTTPClient();
  if (timeout == Duration::zero()) timeout = kManifestTimeoutDefault;

  auto [reqCtx, cancel] = WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, manifest_url);
  if (!response) return Fail(response.error());
  HTTPResponse& resp = **response;
  int status = resp.StatusCode();
  if (status < 200 || status > 299) return Fail(Error::New("manifest HTTP status " + std::to_string(status)));

  // One byte past the limit tells a body of exactly the limit from a larger one.
  const int64_t limit = max_bytes < std::numeric_limits<int64_t>::max() ? max_bytes + 1 : max_bytes;
  std::string body;
  char buf[16384];
  while (static_cast<int64_t>(body.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(body.size())));
    Result<size_t> n = resp.Read(std::span<char>(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (static_cast<int64_t>(body.size()) > max_bytes) {
    return Fail(Error::New("manifest body exceeds " + std::to_string(max_bytes) + " bytes"));
  }

  manifest::ParseResult parsed = manifest::Parse(body);
  if (parsed.error) return Fail(parsed.error);
  if (Error err = parsed.manifest.ValidateFor(channel, platform)) return Fail(err);
  if (Error err = validateAllowedOrigin(parseURL(parsed.manifest.URL), allowed_origins)) return Fail(err);
  return std::move(parsed.manifest);
}

}  // namespace kestrilo::update
