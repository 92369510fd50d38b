#include "worker/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "worker/curl_url.h"
#include "worker/system_network.h"

namespace kestrilo::worker {

namespace {

// libcurl's receive buffer. Larger than its 16 KiB default so that a fast
// transfer needs fewer callbacks and pauses; still small against the memory
// budget of a download.
constexpr long kReceiveBufferBytes = 128 * 1024;

// How long one wait for socket activity may last. Cancellation does not wait
// for it: it wakes the wait at once (curl_multi_wakeup).
constexpr int kPollMillis = 1000;

constexpr long kMaxRedirects = 10;

// How much of one response's header lines is kept for Header(); libcurl
// bounds what it accepts on its own, this bounds what we keep of it.
constexpr size_t kMaxKeptHeaderBytes = 64 * 1024;

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field that libcurl sends as given: a token for a name, and a value that
// is neither empty (libcurl would take "Name:" as "drop that header") nor
// holds a control character (a line break would start another header).
bool IsSendableHeader(const HTTPHeader& h) {
  if (h.Name.empty() || !std::all_of(h.Name.begin(), h.Name.end(), IsTokenChar)) return false;
  if (h.Value.empty()) return false;
  return std::none_of(h.Value.begin(), h.Value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

void GlobalInit() {
  // The entry initialises libcurl before any thread exists; tests and tools
  // that skip the entry get it here. Further calls only count references.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The process's resolver, made at the first request (making it loads
// libproxy's modules, which a process that sends nothing does not need) and
// kept to the end: it keeps the PAC file it fetched for every client, and
// freeing it would unload a PAC engine that does not free all it allocated.
ProxyResolver* SystemProxies() {
  static ProxyResolver* const resolver = NewSystemProxyResolver().release();
  return resolver;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) { return ascii::StartsWithFold(text, prefix); }

// Whether a redirect target leaves https. A target without a scheme of its
// own (a path, or "//host/path") keeps the scheme of the request.
bool LeavesHTTPS(std::string_view location) {
  size_t colon = location.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = location.substr(0, colon);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return !(scheme.size() == 5 && StartsWithNoCase(scheme, "https"));
}

// One GET transfer on its own multi handle. The multi interface lets a
// cancellation from another thread interrupt the wait for data at once,
// where the easy interface would notice only at its next progress callback,
// about once a second when the peer is silent.
class CurlTransfer final : public HTTPResponse {
 public:
  CurlTransfer(const Context& ctx, const HTTPClientOptions& options, ProxyResolver* proxies)
      : ctx_(ctx), proxies_(proxies) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    errbuf_[0] = '\0';
    if (easy_ == nullptr || multi_ == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // libcurl would otherwise also follow redirects to ftp.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The headers of a proxy's CONNECT answer must not look like the final
    // response's.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // The proxy's user and password come from its URL; libcurl picks the
    // strongest scheme the proxy offers.
    curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    if (!options.CAFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, options.CAFile.c_str());
      // Without this the built-in certificate directory would be trusted too.
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
      return;
    }
    // Read for each transfer, as an OpenSSL program reads them at its start:
    // a developer's private authority, or a company's inspection root kept
    // outside the system's store.
    const TrustLocations trust = TrustFromEnvironment();
    if (!trust.CAFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, trust.CAFile.c_str());
    if (!trust.CAPath.empty()) curl_easy_setopt(easy_, CURLOPT_CAPATH, trust.CAPath.c_str());
    if (trust.CAFile.empty() && trust.CAPath.empty()) UsePlatformTrustStore(easy_);
  }

  ~CurlTransfer() override {
    // First: after this the cancellation callback is not running and will
    // not run, so it cannot touch a freed multi handle.
    registration_.Reset();
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    url_.reset();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
  }

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  Error Start(const std::string& url, const std::vector<HTTPHeader>& headers) {
    if (easy_ == nullptr || multi_ == nullptr) return CurlError(CURLE_OUT_OF_MEMORY);
    for (const HTTPHeader& h : headers) {
      if (!IsSendableHeader(h)) return Error::New("invalid request header " + QuoteShort(h.Name));
      curl_slist* next = curl_slist_append(request_headers_, (h.Name + ": " + h.Value).c_str());
      if (next == nullptr) return CurlError(CURLE_OUT_OF_MEMORY);
      request_headers_ = next;
    }
    if (request_headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
    // A request made over https stays on https: one plain hop would hand a
    // network attacker the manifest, and with it the artifact's digest.
    // Other https hosts remain allowed (release servers hand downloads to
    // content networks). libcurl's own protocol check is the second guard;
    // the header callback refuses first so that the error names the target.
    // libcurl is handed its own parse of the URL, the one parseURL held the
    // policy's reading against, and the scheme comes from it too.
    Result<CurlURL> parsed = ParseCurlURL(url);
    if (!parsed) return CurlError(CURLE_URL_MALFORMAT, parsed.error().text());
    url_ = std::move(*parsed);
    https_only_ = CurlURLPart(url_.get(), CURLUPART_SCHEME) == "https";
    if (https_only_) curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (proxies_ != nullptr) proxy_ = proxies_->ProxyFor(CurlURLPart(url_.get(), CURLUPART_URL));
    useProxy();
    if (CURLcode rc = curl_easy_setopt(easy_, CURLOPT_CURLU, url_.get()); rc != CURLE_OK) return CurlError(rc);
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      return Error::New(curl_multi_strerror(mc));
    }
    added_ = true;
    CURLM* multi = multi_;
    registration_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (Error err = Drive([this] { return headers_done_ || body_started_ || done_; })) return err;
      if (restart_url_.empty()) break;
      if (Error err = followThroughOtherProxy()) return err;
    }
    if (done_ && result_ != CURLE_OK) return TransferError(result_);
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    // Only a proxy answers 407; its page is not the server's answer.
    if (status_ == 407) return ProxyAuthenticationError();
    return {};
  }

  int StatusCode() const override { return status_; }

  std::optional<std::string> Header(std::string_view name) const override {
    const std::string* found = nullptr;
    for (const auto& [n, v] : fields_) {
      if (!ascii::EqualFold(n, name)) continue;
      if (found != nullptr) return std::nullopt;
      found = &v;
    }
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  Result<size_t> Read(std::span<char> buffer) override {
    if (failed_) return Fail(failed_);
    if (buffer.empty()) return size_t{0};
    if (overflow_pos_ < overflow_.size()) {
      size_t n = std::min(buffer.size(), overflow_.size() - overflow_pos_);
      std::memcpy(buffer.data(), overflow_.data() + overflow_pos_, n);
      overflow_pos_ += n;
      if (overflow_pos_ == overflow_.size()) {
        overflow_.clear();
        overflow_pos_ = 0;
      }
      return n;
    }
    if (done_) {
      if (result_ != CURLE_OK) return Fail(TransferError(result_));
      return size_t{0};
    }
    target_ = buffer.data();
    target_cap_ = buffer.size();
    target_len_ = 0;
    if (paused_) {
      paused_ = false;
      // May deliver the held chunk through OnWrite right here.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    Error err = Drive([this] { return target_len_ > 0 || done_; });
    size_t n = target_len_;
    target_ = nullptr;
    target_cap_ = 0;
    target_len_ = 0;
    if (err) {
      failed_ = err;
      return Fail(err);
    }
    if (n > 0) return n;
    if (result_ != CURLE_OK) return Fail(TransferError(result_));
    return size_t{0};
  }

 private:
  Error TransferError(CURLcode rc) {
    long connect_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (refused_redirect_) {
      failed_ = refused_redirect_;
    } else if (connect_code == 407) {
      // The proxy refused the tunnel for an https URL.
      failed_ = ProxyAuthenticationError();
    } else if (rc == CURLE_TOO_MANY_REDIRECTS && followed_ > 0) {
      // libcurl counted only the redirects since the last change of proxy.
      failed_ = CurlError(rc, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    } else {
      failed_ = CurlError(rc, errbuf_);
    }
    return failed_;
  }

  static Error ProxyAuthenticationError() {
    return Error::New("proxy authentication failed: HTTP status 407", ErrorCode::kNetwork);
  }

  // Hands libcurl the proxy the system named for the URL being fetched. An
  // empty one is a direct connection, whatever the environment says; without
  // an answer libcurl reads the proxy variables of the environment itself.
  void useProxy() { curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : nullptr); }

  // Whether the redirect whose headers were just read leads to a URL that
  // the system sends through another proxy (or none); if so the target and
  // its proxy are kept for Start, which follows it in place of libcurl, whose
  // redirects keep the proxy of the first URL.
  bool redirectTakesOtherProxy() {
    if (proxies_ == nullptr) return false;
    long count = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &count);
    // One too many: libcurl refuses it with the limit's words.
    if (followed_ + count >= kMaxRedirects) return false;
    char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    if (current == nullptr) return false;
    // The target as libcurl resolves it against the URL it came from.
    CurlURL target(curl_url());
    constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (!target || curl_url_set(target.get(), CURLUPART_URL, current, kFlags) != CURLUE_OK ||
        curl_url_set(target.get(), CURLUPART_URL, location_text_.c_str(), kFlags) != CURLUE_OK) {
      return false;
    }
    // libcurl refuses other schemes itself.
    const std::string scheme = CurlURLPart(target.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return false;
    if (https_only_ && scheme != "https") return false;
    std::string url = CurlURLPart(target.get(), CURLUPART_URL);
    std::optional<std::string> proxy = proxies_->ProxyFor(url);
    if (proxy == proxy_) return false;
    restart_url_ = std::move(url);
    restart_proxy_ = std::move(proxy);
    return true;
  }

  // Follows the redirect that redirectTakesOtherProxy kept: the same request
  // at its target, through the target's proxy, with what is left of the
  // redirect limit.
  Error followThroughOtherProxy() {
    long count = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &count);
    followed_ += count + 1;
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    Result<CurlURL> parsed = ParseCurlURL(restart_url_);
    restart_url_.clear();
    if (!parsed) return CurlError(CURLE_URL_MALFORMAT, parsed.error().text());
    if (CURLcode rc = curl_easy_setopt(easy_, CURLOPT_CURLU, parsed->get()); rc != CURLE_OK) return CurlError(rc);
    url_ = std::move(*parsed);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects - followed_);
    proxy_ = std::move(restart_proxy_);
    useProxy();
    done_ = false;
    result_ = CURLE_OK;
    errbuf_[0] = '\0';
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      return Error::New(curl_multi_strerror(mc));
    }
    added_ = true;
    return {};
  }

  // Runs the transfer until `ready` holds, the transfer ends, or the context
  // ends (its error is returned then).
  template <typename Pred>
  Error Drive(Pred ready) {
    for (;;) {
      if (Error err = ctx_.Err()) return err;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready()) return {};
      mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    }
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t n = size * count;
    t->body_started_ = true;
    // Whatever the caller's buffer cannot take now waits inside libcurl
    // (pause), so that at most one chunk is ever kept here.
    if (t->overflow_pos_ < t->overflow_.size()) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t room = t->target_cap_ - t->target_len_;
    if (n <= room) {
      if (n > 0) std::memcpy(t->target_ + t->target_len_, data, n);
      t->target_len_ += n;
      return n;
    }
    if (t->target_len_ > 0) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A chunk larger than the whole buffer (or body bytes arriving with the
    // headers, before any read): deliver what fits, keep the rest.
    if (room > 0) std::memcpy(t->target_, data, room);
    t->target_len_ = room;
    t->overflow_.assign(data + room, data + n);
    t->overflow_pos_ = 0;
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    if (StartsWithNoCase(line, "HTTP/")) {
      t->location_ = false;
      t->location_text_.clear();
      t->fields_.clear();
      t->field_bytes_ = 0;
    } else if (line == "\r\n" || line == "\n") {
      // The end of one response's headers. It is the final response unless
      // it is informational or a redirect that libcurl goes on to follow
      // (it follows every 3xx that names a Location).
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = code >= 300 && code < 400 && t->location_;
      // A 407 is not final while libcurl answers it with the proxy's
      // credentials; one that stays final ends as an error in Start.
      if (code >= 200 && !redirect && code != 407) t->headers_done_ = true;
      if (redirect && t->https_only_ && LeavesHTTPS(t->location_text_)) {
        t->refused_redirect_ = Error::New(
            "redirect from https to another scheme refused: " + QuoteShort(t->location_text_), ErrorCode::kRefused);
        return 0;  // ends the transfer before libcurl follows
      }
      if (redirect && t->redirectTakesOtherProxy()) return 0;  // Start follows it
    } else if (StartsWithNoCase(line, "location:")) {
      t->location_ = true;
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      t->location_text_.assign(value);
    }
    // The final response's fields, not a chunked body's trailers, which
    // arrive after its headers are done.
    if (!t->headers_done_ && !StartsWithNoCase(line, "HTTP/")) t->keepField(line);
    return n;
  }

  void keepField(std::string_view line) {
    field_bytes_ += line.size();
    if (field_bytes_ > kMaxKeptHeaderBytes) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fields_.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }

  Context ctx_;
  ProxyResolver* const proxies_;  // the process's; may be null
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  CancelRegistration registration_;
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  bool location_ = false;
  std::string location_text_;  // the Location of the response being read
  bool https_only_ = false;
  CurlURL url_;                       // the request's URL, which libcurl reads from until the easy handle goes
  std::optional<std::string> proxy_;  // the proxy for url_ (see ProxyResolver::ProxyFor)
  long followed_ = 0;                 // redirects followed before url_
  // A redirect's target that takes another proxy, and that proxy.
  std::string restart_url_;
  std::optional<std::string> restart_proxy_;
  Error refused_redirect_;
  curl_slist* request_headers_ = nullptr;  // the caller's fields, alive as long as the transfer
  // The header fields of the response being read, as name and value.
  std::vector<std::pair<std::string, std::string>> fields_;
  size_t field_bytes_ = 0;
  bool headers_done_ = false;
  bool body_started_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;

  // The caller's buffer during a Read; OnWrite fills it.
  char* target_ = nullptr;
  size_t target_cap_ = 0;
  size_t target_len_ = 0;
  // The part of one chunk that did not fit, handed out by the next reads.
  std::vector<char> overflow_;
  size_t overflow_pos_ = 0;
  bool paused_ = false;
};

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(HTTPClientOptions options) : options_(std::move(options)) { GlobalInit(); }

  using HTTPClient::Get;

  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<HTTPHeader>& headers) override {
    if (Error err = ctx.Err()) return Fail(err);
    auto transfer = std::make_unique<CurlTransfer>(ctx, options_, SystemProxies());
    if (Error err = transfer->Start(url, headers)) return Fail(err);
    return std::unique_ptr<HTTPResponse>(std::move(transfer));
  }

 private:
  const HTTPClientOptions options_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPClientOptions& options) {
  return std::make_shared<CurlHTTPClient>(options);
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static const std::shared_ptr<HTTPClient> client = NewHTTPClient();
  return client;
}

const char kLauncherVersion[] = KESTRILO_LAUNCHER_VERSION;

std::string LauncherUserAgent(std::string_view platform) {
  std::string agent = std::string("kestrilo-launcher/") + kLauncherVersion;
  if (!platform.empty()) agent += " (" + std::string(platform) + ")";
  return agent;
}

ErrorCode CurlErrorCode(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_INTERFACE_FAILED:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_PROXY:
      return ErrorCode::kNetwork;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorCode::kTLS;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
      return ErrorCode::kServer;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a scheme other than http(s).
      return ErrorCode::kRefused;
    default:
      return ErrorCode::kOther;
  }
}

Error TransferFailure(Error err) {
  if (err.code() == ErrorCode::kNone && (Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled))) {
    return Error::WithCode(ErrorCode::kNetwork, std::move(err));
  }
  return err;
}

Error CurlError(int code, std::string_view detail) {
  std::string text(detail.empty() ? std::string_view(curl_easy_strerror(static_cast<CURLcode>(code))) : detail);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 2 && ascii::IsUpper(text[0]) && !ascii::IsUpper(text[1])) text[0] = ascii::ToLower(text[0]);
  return Error::New(std::move(text), CurlErrorCode(code));
}

}  // namespace kestrilo::worker
