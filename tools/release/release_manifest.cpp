#include "tools/release/release_manifest.h"

#include <memory>
#include <string_view>

#include "base/base64.h"
#include "tools/release/keys.h"
#include "worker/signature.h"

namespace kestrilo::release {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error sign(EVP_PKEY* key, manifest::Manifest& m) {
  Result<std::string> message = update::SignedMessage(m);
  if (!message) return message.error();
  Result<std::string> public_key = PublicKeyText(key);
  if (!public_key) return public_key.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message->data()), message->size()) !=
          1) {
    return Error::New("signing failed");
  }
  m.Signature = base64::Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  m.SignatureKey = *public_key;
  return {};
}

}  // namespace

Result<manifest::Manifest> DescribeRelease(const PackOptions& options, const std::string& url,
                                           const update::FileDigest& digest, std::vector<manifest::Delta> deltas,
                                           EVP_PKEY* signing_key) {
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = options.Channel;
  m.Platform = options.Platform;
  m.Version = options.Version;
  m.PublishedAt = options.PublishedAt.UTC();
  m.URL = url;
  m.SHA256 = digest.SHA256;
  m.Size = digest.Size;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  m.Deltas = std::move(deltas);
  if (signing_key != nullptr) {
    if (Error err = sign(signing_key, m)) return Fail(err);
  }
  return m;
}

}  // namespace kestrilo::release
