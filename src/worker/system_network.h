// What the system says about reaching a server: the proxy its settings name
// for each URL, and the certificate authorities it trusts.
//
// An app started from the Dock or a desktop menu has no proxy variables in
// its environment, so the worker asks the system itself: libproxy on Linux
// (the desktop's settings, PAC files, WPAD and the *_proxy variables), the
// system's proxy configuration on macOS (its settings and PAC files).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::worker {

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;

  // The proxy that the system's settings name for `url`, as libcurl takes it
  // (CURLOPT_PROXY): empty for a direct connection, else
  // "scheme://[user:password@]host:port". Nothing when the system gives no
  // usable answer; libcurl's own reading of the environment applies then.
  // May block while a PAC file is fetched or run (libproxy bounds that
  // itself). Safe to call from several threads at once.
  virtual std::optional<std::string> ProxyFor(const std::string& url) = 0;
};

// The platform's resolver; null when the system offers none (libproxy could
// not start).
std::unique_ptr<ProxyResolver> NewSystemProxyResolver();

// The first entry of a resolver's list ("direct://", "http://host:port",
// "socks5://host:port", ...) that libcurl can use, as ProxyFor returns it:
// "direct://" is "", "socks://" (a SOCKS server of unnamed version) is
// "socks5://"; entries of other schemes are passed over. Nothing when no
// entry is usable.
std::optional<std::string> CurlProxyFromList(const std::vector<std::string>& proxies);

// Certificate authorities to trust in place of the built-in ones.
struct TrustLocations {
  std::string CAFile;  // empty: the default file
  std::string CAPath;  // empty: the default directory
};

// The locations named by the environment, read as OpenSSL programs read
// them: SSL_CERT_FILE replaces the default file (CURL_CA_BUNDLE, as the curl
// tool reads it, when SSL_CERT_FILE is unset) and SSL_CERT_DIR the default
// directory (a list separated by ':'). Empty values count as unset.
TrustLocations TrustFromEnvironment();

// Makes `easy` trust the platform's store: on Linux the system bundle and
// directory that libcurl was built with, which hold the roots the
// administrator added (update-ca-certificates), so nothing is set; on macOS
// the keychain (CURLSSLOPT_NATIVE_CA).
void UsePlatformTrustStore(CURL* easy);

}  // namespace kestrilo::worker
