// The system's proxy configuration (System Settings, a PAC file named there
// or found by WPAD) through CFNetwork, and the keychain's trust through
// libcurl's native CA option.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cctype>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "worker/system_network.h"

namespace kestrilo::worker {

namespace {

// How long one PAC file may take to fetch and run.
constexpr CFTimeInterval kPACSeconds = 10;

template <typename T>
struct CFReleaser {
  void operator()(T ref) const {
    if (ref != nullptr) CFRelease(ref);
  }
};
template <typename T>
using CFHolder = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser<T>>;

std::string StringOf(CFStringRef s) {
  if (s == nullptr) return {};
  const CFIndex length = CFStringGetLength(s);
  const CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string StringValue(CFDictionaryRef d, CFStringRef key) {
  const void* v = CFDictionaryGetValue(d, key);
  if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return {};
  return StringOf(static_cast<CFStringRef>(v));
}

// User information goes into the proxy URL, so its reserved characters are
// escaped.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct PACResult {
  bool done = false;
  CFHolder<CFArrayRef> proxies;
};

void OnPACResult(void* client, CFArrayRef proxies, CFErrorRef error) {
  auto* result = static_cast<PACResult*>(client);
  result->done = true;
  if (error == nullptr && proxies != nullptr) {
    CFRetain(proxies);
    result->proxies.reset(proxies);
  }
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// Runs the PAC file at `pac` for `target` on this thread's run loop, in a
// mode of its own so that nothing else scheduled there runs meanwhile.
CFHolder<CFArrayRef> RunPAC(CFURLRef pac, CFURLRef target) {
  PACResult result;
  CFStreamClientContext context = {0, &result, nullptr, nullptr, nullptr};
  CFHolder<CFRunLoopSourceRef> source(CFNetworkExecuteProxyAutoConfigurationURL(pac, target, &OnPACResult, &context));
  if (!source) return nullptr;
  const CFStringRef mode = CFSTR("com.kestrilo.launcher.pac");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), mode);
  const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + kPACSeconds;
  while (!result.done) {
    const CFTimeInterval left = deadline - CFAbsoluteTimeGetCurrent();
    if (left <= 0) break;
    CFRunLoopRunInMode(mode, left, false);
  }
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.get(), mode);
  CFRunLoopSourceInvalidate(source.get());
  return std::move(result.proxies);
}

// The entries of a CFNetwork proxy list as libproxy would write them.
void AppendEntries(CFArrayRef proxies, CFURLRef target, int depth, std::vector<std::string>& out) {
  const CFIndex n = CFArrayGetCount(proxies);
  for (CFIndex i = 0; i < n; ++i) {
    const void* item = CFArrayGetValueAtIndex(proxies, i);
    if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
    auto proxy = static_cast<CFDictionaryRef>(item);
    const void* type = CFDictionaryGetValue(proxy, kCFProxyTypeKey);
    if (type == nullptr) continue;
    if (CFEqual(type, kCFProxyTypeNone)) {
      out.emplace_back("direct://");
      continue;
    }
    if (CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
      // A PAC file names the proxies in turn; it cannot name another PAC.
      const void* pac = CFDictionaryGetValue(proxy, kCFProxyAutoConfigurationURLKey);
      if (depth > 0 || pac == nullptr || CFGetTypeID(pac) != CFURLGetTypeID()) continue;
      if (CFHolder<CFArrayRef> named = RunPAC(static_cast<CFURLRef>(pac), target)) {
        AppendEntries(named.get(), target, depth + 1, out);
      }
      continue;
    }
    std::string scheme;
    if (CFEqual(type, kCFProxyTypeHTTP)) {
      scheme = "http";
    } else if (CFEqual(type, kCFProxyTypeHTTPS)) {
      // The proxy for https URLs, spoken to in plain HTTP (CONNECT).
      scheme = "http";
    } else if (CFEqual(type, kCFProxyTypeSOCKS)) {
      scheme = "socks5";
    } else {
      continue;
    }
    const std::string host = StringValue(proxy, kCFProxyHostNameKey);
    if (host.empty()) continue;
    int port = 0;
    if (const void* p = CFDictionaryGetValue(proxy, kCFProxyPortNumberKey);
        p != nullptr && CFGetTypeID(p) == CFNumberGetTypeID()) {
      CFNumberGetValue(static_cast<CFNumberRef>(p), kCFNumberIntType, &port);
    }
    std::string entry = scheme + "://";
    const std::string user = StringValue(proxy, kCFProxyUsernameKey);
    if (!user.empty()) {
      entry += Escaped(user);
      const std::string password = StringValue(proxy, kCFProxyPasswordKey);
      if (!password.empty()) entry += ":" + Escaped(password);
      entry += "@";
    }
    entry += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port > 0) entry += ":" + std::to_string(port);
    out.push_back(std::move(entry));
  }
}

class SystemConfigurationResolver final : public ProxyResolver {
 public:
  std::optional<std::string> ProxyFor(const std::string& url) override {
    // The settings are read for each URL: they change when the Mac changes
    // networks, and a worker is short-lived.
    CFHolder<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
    if (!settings) return std::nullopt;
    CFHolder<CFURLRef> target(CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()),
                                                   static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8, nullptr));
    if (!target) return std::nullopt;
    CFHolder<CFArrayRef> proxies(CFNetworkCopyProxiesForURL(target.get(), settings.get()));
    if (!proxies) return std::nullopt;
    std::vector<std::string> list;
    AppendEntries(proxies.get(), target.get(), 0, list);
    return CurlProxyFromList(list);
  }
};

}  // namespace

std::unique_ptr<ProxyResolver> NewSystemProxyResolver() { return std::make_unique<SystemConfigurationResolver>(); }

void UsePlatformTrustStore(CURL* easy) {
#ifdef CURLSSLOPT_NATIVE_CA
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  (void)easy;
#endif
}

}  // namespace kestrilo::worker
