// SHA-256 as FIPS 180-4 defines it, in portable C++: for the launcher's own
// small digests, so that the process that watches the app needs no crypto
// library. It uses no CPU extensions; bulk hashing of downloads is several
// times faster in a library that does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrilo {

using Sha256Digest = std::array<uint8_t, 32>;

// A digest fed in pieces: any split of the same bytes over Update calls gives
// the digest of the whole. Not safe for concurrent use; one hasher per task.
class Sha256Hasher {
 public:
  static constexpr size_t kBlockSize = 64;

  Sha256Hasher();

  void Update(std::string_view bytes);

  // The digest of everything given since construction or the last Final;
  // the hasher then starts afresh, as if newly made.
  Sha256Digest Final();

 private:
  void reset();
  void compress(const unsigned char* block);

  std::array<uint32_t, 8> state_;
  std::array<unsigned char, kBlockSize> buffer_;
  size_t buffered_ = 0;  // bytes waiting in buffer_, always < kBlockSize
  uint64_t length_ = 0;  // bytes given so far, modulo 2^64
};

// The digest of `bytes` in one call.
Sha256Digest Sha256(std::string_view bytes);

}  // namespace kestrilo
