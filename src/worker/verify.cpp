#include "worker/verify.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/descriptor.h"

namespace kestrilo::worker {

namespace {

// With reads of 512 KiB the cost of read(2) is lost in the hashing (reads of
// 64 KiB cost about 3% more here); larger buffers gain nothing.
constexpr size_t kReadBytes = 512 * 1024;

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

bool EqualHexIgnoringCase(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (ascii::ToLower(want[i]) != got[i]) return false;
  }
  return true;
}

}  // namespace

Result<FileDigest> DigestFile(const std::string& path) {
  // An archive reused from the downloads directory is read as every file the
  // launcher keeps: a FIFO planted there must fail, not hang the worker.
  Result<int> opened = files::OpenRegularFile(path);
  if (!opened) return Fail(Error::WithCode(ErrorCode::kDisk, opened.error()));
  const int fd = *opened;
  platform::UniqueFd closer(fd);

  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256 digest unavailable"));
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadBytes);
  FileDigest result;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kReadBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno, ErrorCode::kDisk));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.ctx, buf.get(), static_cast<size_t>(n)) != 1) {
      return Fail(Error::New("sha256 digest failed"));
    }
    result.Size += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  if (EVP_DigestFinal_ex(digest.ctx, sum, &sumLen) != 1) return Fail(Error::New("sha256 digest failed"));
  result.SHA256 = ascii::HexEncode(std::span<const unsigned char>(sum, sumLen));
  return result;
}

Error VerifyFile(const std::string& path, int64_t size, std::string_view sha256_hex) {
  Result<FileDigest> got = DigestFile(path);
  if (!got) return got.error();
  if (got->Size != size) {
    return Error::New("size mismatch: got " + std::to_string(got->Size) + " want " + std::to_string(size),
                      ErrorCode::kVerification);
  }
  if (EqualHexIgnoringCase(got->SHA256, utf8::TrimSpace(sha256_hex))) return {};
  return Error::New("sha256 mismatch: got " + got->SHA256, ErrorCode::kVerification);
}

}  // namespace kestrilo::worker
