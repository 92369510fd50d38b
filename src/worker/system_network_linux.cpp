// libproxy reads the desktop's proxy settings, PAC files (run by its
// pacrunner module), WPAD and the *_proxy variables; the system's trust
// store is the bundle libcurl was built with.
#include <proxy.h>

#include "base/mutex.h"
#include "worker/system_network.h"

namespace kestrilo::worker {

namespace {

class LibproxyResolver final : public ProxyResolver {
 public:
  explicit LibproxyResolver(pxProxyFactory* factory) : factory_(factory) {}
  ~LibproxyResolver() override { px_proxy_factory_free(factory_); }
  LibproxyResolver(const LibproxyResolver&) = delete;
  LibproxyResolver& operator=(const LibproxyResolver&) = delete;

  std::optional<std::string> ProxyFor(const std::string& url) override {
    std::vector<std::string> list;
    {
      // One query at a time: the factory keeps the PAC file it fetched and
      // the configuration it read, and promises nothing about threads.
      MutexLock lock(mu_);
      char** proxies = px_proxy_factory_get_proxies(factory_, url.c_str());
      if (proxies == nullptr) return std::nullopt;
      for (char** p = proxies; *p != nullptr; ++p) list.emplace_back(*p);
      px_proxy_factory_free_proxies(proxies);
    }
    return CurlProxyFromList(list);
  }

 private:
  Mutex mu_;
  pxProxyFactory* const factory_ PT_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<ProxyResolver> NewSystemProxyResolver() {
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return nullptr;
  return std::make_unique<LibproxyResolver>(factory);
}

void UsePlatformTrustStore(CURL* /*easy*/) {}

}  // namespace kestrilo::worker
