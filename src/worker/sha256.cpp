/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, piece by piece or in one call. Setup
 * and updates return no error: a failure stays in failed_, makes later updates do nothing and
 * comes out of Final.
 */
#include "worker/sha256.h"

#include <openssl/evp.h>

#include <span>

#include "base/ascii.h"

namespace kestrilo::worker {

namespace {

EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1) failed_ = true;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

void Sha256::Update(const void* data, size_t n) {
  if (!failed_ && n > 0 && EVP_DigestUpdate(context(ctx_), data, n) != 1) failed_ = true;
}

Result<Sha256Sum> Sha256::Final() {
  Sha256Sum sum{};
  unsigned int len = 0;
  const bool ok = !failed_ && EVP_DigestFinal_ex(context(ctx_), sum.data(), &len) == 1 && len == sum.size();
  // Starts a fresh digest, so the object can hash another input. This overwrites failed_, which is
  // why ok is settled first.
  failed_ = EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1;
  if (!ok) return Fail(Error::New("sha256 digest failed"));
  return sum;
}

Result<Sha256Sum> Sha256::Of(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Final();
}

std::string Hex(const Sha256Sum& sum) {
  return ascii::HexEncode(std::span<const unsigned char>(sum.data(), sum.size()));
}

}  // namespace kestrilo::worker
