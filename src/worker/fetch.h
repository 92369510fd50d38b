// Fetching the release manifest: one GET under the URL policy, a time limit
// over the whole request and a byte limit on the body, then decoding and
// validation of the manifest and the origin policy for its artifact URL.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "update/worker.h"
#include "worker/http_client.h"

namespace kestrilo::worker {

// Fetches and validates the manifest of `request` (WithDefaults applied
// first: a zero time limit or byte limit is the default, 5 s and 262144; a
// negative one is used as it is), in this order:
//   1. the scheme policy with "file" refused, then the origin policy
//      (validateHTTPURL, validateAllowedOrigin with AllowedOrigins) for
//      ManifestURL;
//   2. GET through `client` (DefaultHTTPClient when null) of the URL the
//      policies judged, which names for the client the host they read
//      (parseURL), with "Accept-Encoding: gzip" and "User-Agent: "
//      LauncherUserAgent(Platform), under a context derived from `ctx` that
//      ends after the time limit and covers connecting, the headers and the
//      body;
//   3. a status outside 200..299: "manifest HTTP status %d" (body unread);
//   4. the body's Content-Encoding: none or "identity" reads it as sent,
//      "gzip" (or "x-gzip") inflates it as it is read, anything else is
//      "manifest body has unsupported Content-Encoding %q";
//   5. the body, read through a limit of MaxBytes + 1 decoded bytes, and as
//      many on the wire: "manifest body exceeds %d bytes" when more than
//      MaxBytes came out of it or arrived; inflating stops at the limit. A
//      gzip body that does not inflate to its end is "manifest body is not
//      valid gzip"; a body sent as is that starts with the gzip magic is
//      "manifest body is gzip-compressed but the server did not say so
//      (Content-Encoding)", never decoded;
//   6. manifest::Parse (which validates the record), then
//      MatchesTarget(Channel, Platform);
//   7. the origin policy for the manifest's artifact URL (its scheme is left
//      to the download);
//   8. a releaseNotesURL, when set, is https on an allowed origin:
//      "releaseNotesURL: unsupported URL scheme %q (https only)", or
//      "releaseNotesURL: " and the policies' error.
// TrustedKeys are not looked at. Errors of the policies, the client (the
// context's error for the time limit or a cancellation), Parse and
// MatchesTarget pass through unchanged. Logs nothing, keeps no state; any
// thread. At most MaxBytes + 1 decoded bytes of the body are ever held,
// beside buffers of 16 KiB.
Result<manifest::Manifest> FetchManifest(const Context& ctx, const update::CheckRequest& request,
                                         std::shared_ptr<HTTPClient> client = nullptr);

}  // namespace kestrilo::worker
