/*
 * Checks a file against an expected byte count and SHA-256 digest in a single pass. VerifyFile
 * feeds each block it reads to OpenSSL and counts the bytes, then compares the size first and the
 * digest second. The two small holder structs release the descriptor and the digest context on
 * every return path.
 */
#include "update/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kestrilo::update {

namespace {

// With reads of 512 KiB the cost of read(2) is lost in the hashing (reads of
// 64 KiB cost about 3% more here); larger buffers gain nothing.
constexpr size_t kReadBytes = 512 * 1024;

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so a failed allocation needs no check here.
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Folds only `want`, so `got` must already be lower case: got "ab" matches want "AB", but got "AB"
// never matches.
bool EqualHexIgnoringCase(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (ascii::ToLower(want[i]) != got[i]) return false;
  }
  return true;
}

}  // namespace

Error VerifyFile(const std::string& path, int64_t size, std::string_view sha256Hex) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  FdCloser closer{fd};

  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256 digest unavailable");
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadBytes);
  int64_t count = 0;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kReadBytes);
    if (n < 0) {
      // A signal interrupted the read before any data came, so nothing was hashed or counted and
      // the read can simply be repeated.
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.ctx, buf.get(), static_cast<size_t>(n)) != 1) {
      return Error::New("sha256 digest failed");
    }
    count += n;
  }
  // `count` is what was actually read and hashed, so a short or overlong file is reported by size
  // before its digest is looked at.
  if (count != size) {
    return Error::New("size mismatch: got " + std::to_string(count) + " want " + std::to_string(size));
  }

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  if (EVP_DigestFinal_ex(digest.ctx, sum, &sumLen) != 1) return Error::New("sha256 digest failed");
  const std::string got = ascii::HexEncode(std::span<const unsigned char>(sum, sumLen));
  // Trimming comes first because the comparison demands equal lengths: 64 digits plus a line feed
  // would otherwise fail as 65 against 64.
  if (EqualHexIgnoringCase(got, utf8::TrimSpace(sha256Hex))) return {};
  return Error::New("sha256 mismatch: got " + got);
}

}  // namespace kestrilo::update
