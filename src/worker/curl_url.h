// A URL as libcurl reads it. The HTTP client hands libcurl this parse
// (CURLOPT_CURLU) rather than the text, and parseURL holds the policy's own
// reading of an http(s) URL against it, so that the URL the origin policy
// judged is the URL that is fetched: two parsers that read one text
// differently cannot let a request slip past the policy.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace kestrilo::worker {

struct CurlURLFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLFree>;

// `url` read by libcurl's URL parser with the flags that libcurl uses for a
// URL given as text: any scheme is read (the transfer's protocol list
// decides which may be used), and a URL without one is taken as http. Fails
// with "URL rejected: <libcurl's reason>" (a malformed URL, as libcurl
// reports it at the transfer) or "out of memory".
Result<CurlURL> ParseCurlURL(const std::string& url);

// A part of `url` (CURLUPART_SCHEME, CURLUPART_HOST, ...) as libcurl stores
// it; empty when the URL has none.
std::string CurlURLPart(CURLU* url, CURLUPart part);

}  // namespace kestrilo::worker
