#include "worker/verify.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/descriptor.h"
#include "worker/sha256.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {

namespace {

// With reads of 512 KiB the cost of read(2) is lost in the hashing (reads of
// 64 KiB cost about 3% more here); larger buffers gain nothing.
constexpr size_t kReadBytes = 512 * 1024;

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

  Sha256 digest;
  if (!digest.ok()) return Fail(Error::New("sha256 digest unavailable"));
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadBytes);
  FileDigest result;
  for (;;) {
    ssize_t n = read(fd, buf.get(), kReadBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno, ErrorCode::kDisk));
    }
    if (n == 0) break;
    NoteWorkMoved();
    digest.Update(buf.get(), static_cast<size_t>(n));
    result.Size += n;
  }
  Result<Sha256Sum> sum = digest.Final();
  if (!sum) return Fail(sum.error());
  result.SHA256 = Hex(*sum);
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
