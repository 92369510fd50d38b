// SHA-256 through libcrypto, which uses the processor's SHA instructions: the
// one hasher of the update worker and the release tools for artifacts,
// deltas and the files in them. (The launcher itself links no crypto
// library; its own small digests are base/sha256.h's.)
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrilo::worker {

using Sha256Sum = std::array<unsigned char, 32>;

// A digest fed in pieces. Not safe for concurrent use; one hasher per task.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once libcrypto failed (out of memory at construction, say).
  bool ok() const { return !failed_; }
  void Update(const void* data, size_t n);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything given since construction or the last Final;
  // the hasher then starts afresh. "sha256 digest failed" when libcrypto
  // failed at any step.
  Result<Sha256Sum> Final();

  // The digest of `bytes` in one call.
  static Result<Sha256Sum> Of(std::string_view bytes);

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
  bool failed_ = false;
};

// Lower-case hexadecimal of a digest.
std::string Hex(const Sha256Sum& sum);

}  // namespace kestrilo::worker
