#include "worker/fetch.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/quote.h"
#include "worker/url_policy.h"

namespace kestrilo::worker {

namespace {

constexpr size_t kReadChunkBytes = 16384;

enum class bodyEncoding { kIdentity, kGzip };

// The coding named by the response's Content-Encoding. Only gzip was asked
// for; anything else is refused rather than handed to the JSON parser.
Result<bodyEncoding> encodingOf(const HTTPResponse& resp) {
  const std::optional<std::string> name = resp.Header("Content-Encoding");
  if (!name || name->empty() || ascii::EqualFold(*name, "identity")) return bodyEncoding::kIdentity;
  // "x-gzip" is the old name that recipients are to read as "gzip".
  if (ascii::EqualFold(*name, "gzip") || ascii::EqualFold(*name, "x-gzip")) return bodyEncoding::kGzip;
  return Fail(Error::New("manifest body has unsupported Content-Encoding " + QuoteShort(*name), ErrorCode::kServer));
}

Error tooLarge(int64_t max_bytes) {
  return Error::New("manifest body exceeds " + std::to_string(max_bytes) + " bytes", ErrorCode::kServer);
}

// One byte past the limit tells a body of exactly the limit from a larger one.
int64_t readLimit(int64_t max_bytes) {
  return max_bytes < std::numeric_limits<int64_t>::max() ? max_bytes + 1 : max_bytes;
}

// The body as sent, read through the limit.
Result<std::string> readPlain(HTTPResponse& resp, int64_t max_bytes) {
  const int64_t limit = readLimit(max_bytes);
  std::string body;
  char buf[kReadChunkBytes];
  while (static_cast<int64_t>(body.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(body.size())));
    Result<size_t> n = resp.Read(std::span<char>(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (static_cast<int64_t>(body.size()) > max_bytes) return Fail(tooLarge(max_bytes));
  // Never guessed at: a server that compresses without saying so is
  // misconfigured, and the JSON parser would only see a NUL byte.
  if (body.starts_with("\x1f\x8b")) {
    return Fail(Error::New("manifest body is gzip-compressed but the server did not say so (Content-Encoding)",
                           ErrorCode::kServer));
  }
  return body;
}

// The body inflated as it is read. The limit holds for the bytes that come
// out and for those on the wire, and inflating stops as soon as either passes
// it, so that a small body that would expand to gigabytes costs no more than
// the limit. Members written one after another (RFC 1952) make one body.
// Inflated here rather than by libcurl, which goes on inflating a whole
// received chunk, and keeps what comes out, while its reader is paused.
Result<std::string> readGzip(HTTPResponse& resp, int64_t max_bytes) {
  const int64_t limit = readLimit(max_bytes);
  const Error invalid = Error::New("manifest body is not valid gzip", ErrorCode::kServer);
  z_stream zs{};
  // 16 + the largest window: the gzip wrapper, and no other.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error::New("out of memory"));
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  std::string body;
  int64_t wire = 0;
  bool member_done = false;
  char in[kReadChunkBytes];
  char out[kReadChunkBytes];
  for (;;) {
    if (zs.avail_in == 0) {
      if (wire >= limit) break;
      const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof in, limit - wire));
      Result<size_t> n = resp.Read(std::span<char>(in, want));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      wire += static_cast<int64_t>(*n);
      zs.next_in = reinterpret_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(*n);
    }
    if (member_done) {
      // Bytes after a whole member: the next member, or garbage that
      // inflate refuses.
      if (inflateReset(&zs) != Z_OK) return Fail(invalid);
      member_done = false;
    }
    const int64_t room = std::min<int64_t>(sizeof out, limit - static_cast<int64_t>(body.size()));
    if (room <= 0) break;
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    body.append(out, static_cast<size_t>(room) - zs.avail_out);
    if (rc == Z_STREAM_END) {
      member_done = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) {
      // Z_BUF_ERROR with all input taken only asks for the next read.
      return Fail(invalid);
    }
  }
  if (wire > max_bytes || static_cast<int64_t>(body.size()) > max_bytes) return Fail(tooLarge(max_bytes));
  // The body ended inside a member, or held none.
  if (!member_done) return Fail(invalid);
  return body;
}

// The page an app opens for the release notes: https alone, whatever the
// artifact may use in test mode, as a browser opens it with no check of
// ours, and from an origin the artifact could come from.
Error checkReleaseNotesURL(const std::string& url, const std::vector<std::string>& allowed_origins) {
  if (url.empty()) return {};
  const Result<ParsedURL> parsed = parseURL(url);
  Error err = validateHTTPURL(parsed, false);
  if (!err && parsed->scheme != "https") {
    err = Error::New("unsupported URL scheme " + QuoteShort(parsed->scheme) + " (https only)", ErrorCode::kRefused);
  }
  if (!err) err = validateAllowedOrigin(parsed, allowed_origins);
  if (!err) return {};
  return Error::New("releaseNotesURL: " + err.text(), err.code());
}

}  // namespace

Result<manifest::Manifest> FetchManifest(const Context& ctx, const update::CheckRequest& request,
                                         std::shared_ptr<HTTPClient> client) {
  const update::CheckRequest r = update::WithDefaults(request);
  // A manifest is never read from the local file system, whatever the
  // artifact policy allows.
  const Result<ParsedURL> url = parseURL(r.ManifestURL);
  if (Error err = validateHTTPURL(url, false)) return Fail(err);
  if (Error err = validateAllowedOrigin(url, r.AllowedOrigins)) return Fail(err);
  const int64_t max_bytes = r.MaxBytes;
  if (!client) client = DefaultHTTPClient();

  auto [reqCtx, cancel] = WithTimeout(ctx, Duration(r.TimeoutNanos));
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  const std::vector<HTTPHeader> headers = {{"Accept-Encoding", "gzip"}, {"User-Agent", LauncherUserAgent(r.Platform)}};
  Result<std::unique_ptr<HTTPResponse>> response = client->Get(reqCtx, r.ManifestURL, headers);
  if (!response) return Fail(TransferFailure(response.error()));
  HTTPResponse& resp = **response;
  int status = resp.StatusCode();
  if (status < 200 || status > 299) {
    return Fail(Error::New("manifest HTTP status " + std::to_string(status), ErrorCode::kServer));
  }
  Result<bodyEncoding> encoding = encodingOf(resp);
  if (!encoding) return Fail(encoding.error());

  Result<std::string> body = *encoding == bodyEncoding::kGzip ? readGzip(resp, max_bytes) : readPlain(resp, max_bytes);
  if (!body) return Fail(TransferFailure(body.error()));

  // What the server sent is no manifest for this install.
  manifest::ParseResult parsed = manifest::Parse(*body);
  if (parsed.error) return Fail(Error::WithCode(ErrorCode::kServer, parsed.error));
  if (Error err = parsed.manifest.MatchesTarget(r.Channel, r.Platform)) {
    return Fail(Error::WithCode(ErrorCode::kServer, err));
  }
  if (Error err = validateAllowedOrigin(parseURL(parsed.manifest.URL), r.AllowedOrigins)) return Fail(err);
  if (Error err = checkReleaseNotesURL(parsed.manifest.ReleaseNotesURL, r.AllowedOrigins)) return Fail(err);
  return std::move(parsed.manifest);
}

}  // namespace kestrilo::worker
