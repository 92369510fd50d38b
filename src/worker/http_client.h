// The HTTP client of the update service: GET requests over HTTP and HTTPS
// with the body streamed to the caller.
//
// The production client (NewHTTPClient, DefaultHTTPClient) is built on libcurl
// with OpenSSL and promises:
//   - certificates verified against the platform's trust store, or the file
//     and directory that SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR
//     name in place of its defaults (worker/system_network.h), or against
//     only the PEM file of HTTPClientOptions::CAFile when one is given;
//   - the URL read once, by libcurl's URL parser (worker/curl_url.h), and
//     that parse handed to the transfer;
//   - redirects followed, at most 10, and only to http and https URLs; from
//     an https request only to https URLs (other hosts included);
//   - each URL, redirect targets included, through the proxy that the
//     system's settings name for it (worker/system_network.h: desktop
//     settings, PAC, WPAD, the *_proxy variables), else through the proxy
//     of the environment as libcurl reads it (http_proxy, https_proxy,
//     HTTPS_PROXY, ALL_PROXY, no_proxy); the proxy's credentials from its
//     URL, with any scheme libcurl and the proxy share; a proxy's refusal
//     of them (407) fails the request with "proxy authentication failed:
//     HTTP status 407";
//   - no request header of its own beyond the transport's defaults (Host,
//     Accept) and the caller's (which go with every request of a redirect
//     chain), no compression negotiated: a caller that sends Accept-Encoding
//     gets the body as sent and decodes it itself;
//   - the body delivered as it arrives, in chunks no larger than the caller's
//     buffer; memory use does not grow with the body's size;
//   - the request and every read end promptly (within milliseconds) when the
//     request's context ends, from whatever thread ends it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrilo::worker {

// The response to one request: status and streamed body. One reader at a
// time; destroying it ends the transfer and closes the connection.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;

  // The status code of the final response (after redirects).
  virtual int StatusCode() const = 0;

  // The value of the final response's header field `name` (letter case
  // ignored), without the blanks around it; nothing when the response has
  // no such field, has it more than once, or when its header lines exceeded
  // 64 KiB before the field came. Trailers of a chunked body do not count.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;

  // Reads the next bytes of the body into `buffer`: at least one byte, at
  // most buffer.size(), or 0 at the end of the body (or for an empty
  // buffer). Blocks until data arrives. Fails with the request context's error (ErrCanceled or
  // ErrDeadlineExceeded, unchanged) once that context has ended, or with the
  // transport's error; after a failure every further read fails the same way.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// One header field of a request, sent as "Name: Value".
struct HTTPHeader {
  std::string Name;
  std::string Value;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends "GET url" without a body, with `headers` added, and returns once
  // the headers of the final response have arrived (the body may still be on
  // its way). The whole transfer, body reads included, is bound to `ctx`. Any
  // status code is a success here; the caller judges it. Fails with
  // "invalid request header %q" (the name) for a name that is not an HTTP
  // token or a value holding a control character, before anything is sent;
  // with the context's error when `ctx` ends first, else with the transport's
  // error (connection, TLS, redirect limit, redirect to another scheme or from
  // https to plain http, malformed response). Safe to call from several
  // threads at once.
  virtual Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                                    const std::vector<HTTPHeader>& headers) = 0;

  // The same without headers of the caller's.
  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url) { return Get(ctx, url, {}); }
};

struct HTTPClientOptions {
  // A PEM file of certificate authorities to trust instead of the system's
  // trust store. Empty: the system's trust store.
  std::string CAFile;
};

// A client with the given options.
std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPClientOptions& options = {});

// The process-wide client with default options, used wherever no client is
// given.
std::shared_ptr<HTTPClient> DefaultHTTPClient();

// The launcher's version, as the build names it (the project's version).
extern const char kLauncherVersion[];

// The User-Agent that every request of the update worker carries:
// "kestrilo-launcher/<version> (<platform>)", the platform being the one the
// launcher asks manifests for; without the parenthesis when it is empty.
std::string LauncherUserAgent(std::string_view platform);

// The Error for a libcurl result code: the detail libcurl wrote for the
// transfer when there is one, else the code's general description; the first
// letter is lower-cased unless it starts an acronym ("SSL certificate ...").
// Its code says what kind of failure it is: the connection's (kNetwork), the
// secure connection's (kTLS: a certificate refused, a failed handshake), the
// server's answer (kServer), a scheme refused (kRefused), else kOther.
Error CurlError(int code, std::string_view detail = {});
// The code CurlError gives a CURLcode.
ErrorCode CurlErrorCode(int code);

// A transfer's failure as its caller reports it: one that a context ended
// (the request's time limit, a watchdog that saw it stall) has the context's
// error, which for a transfer is a network failure; others are as they came.
Error TransferFailure(Error err);

}  // namespace kestrilo::worker
