#include "worker/system_network.h"

#include <cstdlib>
#include <string_view>

#include "base/ascii.h"

namespace kestrilo::worker {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::optional<std::string> CurlProxyFromList(const std::vector<std::string>& proxies) {
  // libcurl takes one proxy per transfer, so the first usable entry wins;
  // the later ones are a PAC file's fallbacks.
  for (const std::string& p : proxies) {
    const size_t sep = p.find("://");
    if (sep == std::string::npos) continue;
    const std::string_view scheme = std::string_view(p).substr(0, sep);
    if (ascii::EqualFold(scheme, "direct")) return std::string();
    if (ascii::EqualFold(scheme, "socks")) return "socks5" + p.substr(sep);
    for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
      if (ascii::EqualFold(scheme, known)) return p;
    }
  }
  return std::nullopt;
}

TrustLocations TrustFromEnvironment() {
  TrustLocations t;
  t.CAFile = Env("SSL_CERT_FILE");
  if (t.CAFile.empty()) t.CAFile = Env("CURL_CA_BUNDLE");
  t.CAPath = Env("SSL_CERT_DIR");
  return t;
}

}  // namespace kestrilo::worker
