#include "worker/url_policy.h"

#include <uriparser/Uri.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/quote.h"
#include "worker/curl_url.h"

namespace kestrilo::worker {

namespace {

std::string Lower(std::string_view s) { return ascii::ToLower(s); }

std::string_view Range(const UriTextRangeA& r) {
  if (r.first == nullptr) return {};
  return std::string_view(r.first, static_cast<size_t>(r.afterLast - r.first));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parser has already refused malformed escapes; any left over are kept.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return ascii::EqualFold(a, b); }

Error ParseError(std::string_view url, const char* at) {
  std::string text = "parse " + QuoteShort(url) + ": ";
  size_t offset = at == nullptr ? url.size() : static_cast<size_t>(at - url.data());
  if (offset >= url.size()) {
    text += "unexpected end of URL";
  } else {
    text += "invalid character " + Quote(url.substr(offset, 1)) + " at offset " + std::to_string(offset);
  }
  return Error::New(std::move(text));
}

// The port as a number's digits without leading zeros; "" for none.
std::string_view PortDigits(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port;
}

// An http(s) URL goes to libcurl, which reads it with its own parser: the
// host and port that the policy judged must be the ones libcurl connects to.
// They can differ ("http:/host" has no host here and one for libcurl;
// libcurl decodes "%61" in a host and rewrites "0x7f.1" as "127.0.0.1"), and
// such a URL is refused.
Error SameOriginForCurl(std::string_view url, std::string_view host, std::string_view port) {
  Result<CurlURL> curl = ParseCurlURL(std::string(url));
  if (!curl) return Error::New("parse " + QuoteShort(url) + ": " + curl.error().text());
  const std::string curl_host = CurlURLPart(curl->get(), CURLUPART_HOST);
  const std::string curl_port = CurlURLPart(curl->get(), CURLUPART_PORT);
  if (EqualNoCase(curl_host, host) && PortDigits(curl_port) == PortDigits(port)) return {};
  std::string read = curl_host;
  if (!curl_port.empty()) read += ":" + curl_port;
  return Error::New("parse " + QuoteShort(url) + ": the HTTP client would read the host as " + QuoteShort(read));
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view url) {
  UriUriA uri;
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    // On failure the parser has already released what it allocated.
    if (rc == URI_ERROR_MALLOC) return Fail(Error::New("parse " + QuoteShort(url) + ": out of memory"));
    return Fail(ParseError(url, error_pos));
  }
  ParsedURL out;
  out.text = url;
  out.scheme = Lower(Range(uri.scheme));
  out.origin = out.scheme + "://";
  std::string_view host;
  std::string_view port;
  if (uri.hostText.first != nullptr) {
    // The host text of an IP literal excludes its brackets, which belong to
    // the host as written.
    const char* begin = uri.hostText.first;
    const char* end = uri.hostText.afterLast;
    if (begin > url.data() && begin[-1] == '[') {
      --begin;
      if (end < url.data() + url.size() && *end == ']') ++end;
    }
    host = std::string_view(begin, static_cast<size_t>(end - begin));
    // An empty port ("host:") is kept as written, colon included.
    if (uri.portText.first != nullptr) {
      port = Range(uri.portText);
      end = uri.portText.afterLast;
    }
    out.origin += Lower(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  std::string raw_path;
  bool rooted = uri.hostText.first != nullptr || uri.absolutePath;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    if (seg != uri.pathHead || rooted) raw_path += '/';
    raw_path += Range(seg->text);
  }
  if (uri.pathHead == nullptr && uri.absolutePath) raw_path = "/";
  out.path = PercentDecode(raw_path);
  uriFreeUriMembersA(&uri);
  if (out.scheme == "http" || out.scheme == "https") {
    if (Error err = SameOriginForCurl(url, host, port)) return Fail(err);
  }
  return out;
}

Error validateHTTPURL(const Result<ParsedURL>& url, bool allow_file) {
  if (!url) return url.error();
  const std::string& scheme = url->scheme;
  if (scheme == "http" || scheme == "https" || (allow_file && scheme == "file")) return {};
  return Error::New("unsupported URL scheme " + QuoteShort(scheme), ErrorCode::kRefused);
}

Error validateAllowedOrigin(const Result<ParsedURL>& url, const std::vector<std::string>& allowed_origins) {
  if (allowed_origins.empty()) return {};
  if (!url) return url.error();
  for (const std::string& entry : allowed_origins) {
    std::string_view allowed = TrimSpace(entry);
    while (!allowed.empty() && allowed.back() == '/') allowed.remove_suffix(1);
    if (EqualNoCase(allowed, url->origin)) return {};
  }
  // The origin stays unquoted, as the message has always shown it; the URL
  // parser admits only printable ASCII, so cutting it is all it needs.
  std::string_view origin = url->origin;
  if (origin.size() <= kQuoteShortMax) {
    return Error::New("update URL origin is not allowed: " + url->origin, ErrorCode::kRefused);
  }
  return Error::New("update URL origin is not allowed: " + std::string(origin.substr(0, kQuoteShortMax)) + "...",
                    ErrorCode::kRefused);
}

std::string safeArtifactName(const Result<ParsedURL>& url) {
  static constexpr const char* kFallback = "artifact.zip";
  if (!url) return kFallback;
  std::string name = path::Base(url->path);
  if (name == "." || name == "/" || name.find("..") != std::string::npos) return kFallback;
  // A decoded NUL would cut the name short at the system's interface.
  if (name.find('\0') != std::string::npos) return kFallback;
  return name;
}

}  // namespace kestrilo::worker
