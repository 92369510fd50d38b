/*
 * Wraps libcurl's URL handle so that a parse has one owner, freed on every failing return too.
 */
#include "worker/curl_url.h"

namespace kestrilo::worker {

Result<CurlURL> ParseCurlURL(const std::string& url) {
  CurlURL parsed(curl_url());
  if (!parsed) return Fail(Error::New("out of memory"));
  const CURLUcode rc =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  // Kept apart from a rejection, since it says nothing about the URL.
  if (rc == CURLUE_OUT_OF_MEMORY) return Fail(Error::New("out of memory"));
  if (rc != CURLUE_OK) {
    return Fail(Error::New(std::string("URL rejected: ") + curl_url_strerror(rc)));
  }
  return parsed;
}

std::string CurlURLPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // Any failure, not just an absent part, yields the empty string.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace kestrilo::worker
