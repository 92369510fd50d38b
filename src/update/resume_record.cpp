#include "update/resume_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/utf8.h"

namespace kestrilo::update {

namespace {

constexpr size_t kMaxURLBytes = 8192;
constexpr size_t kMaxETagBytes = 512;
constexpr size_t kMaxDateBytes = 64;
// The record is one flat object.
constexpr size_t kRecordDepth = 1;

Error refused(std::string_view reason) { return Error::New("resume record: " + std::string(reason)); }

// At most `limit` bytes of the regular file at `path`, opened as every file
// the launcher keeps is (files::OpenRegularFile).
Result<std::string> readBounded(const std::string& path, int64_t limit) {
  Result<int> opened = files::OpenRegularFile(path);
  if (!opened) {
    if (Is(opened.error(), files::ErrNotRegularFile)) return Fail(refused("not a regular file"));
    return Fail(opened.error());
  }
  const int fd = *opened;
  struct stat st;
  Result<std::string> out = std::string();
  if (fstat(fd, &st) != 0) {
    out = Fail(Error::FromErrno("stat", path, errno));
  } else if (st.st_size > limit) {
    out = Fail(refused("larger than " + std::to_string(limit) + " bytes"));
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = Fail(Error::FromErrno("read", path, errno));
        break;
      }
      if (n == 0) break;
      out->append(buf, static_cast<size_t>(n));
      // The file may grow while it is read.
      if (static_cast<int64_t>(out->size()) > limit) {
        out = Fail(refused("larger than " + std::to_string(limit) + " bytes"));
        break;
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace

bool IsStrongETag(std::string_view etag) {
  // The minimum of 2 keeps a lone quote from counting as both the opening and the closing one.
  if (etag.size() < 2 || etag.size() > kMaxETagBytes || etag.front() != '"' || etag.back() != '"') return false;
  for (char c : etag.substr(1, etag.size() - 2)) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7f).
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  }
  return true;
}

bool IsUsableLastModified(std::string_view date) {
  if (date.empty() || date.size() > kMaxDateBytes || date.front() == ' ' || date.back() == ' ') return false;
  // Blanks inside the date pass, but CR and LF are below 0x20 and fail, so the text cannot break
  // out of a header line.
  for (char c : date) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string NormalizedSHA256(std::string_view sha256) {
  std::string out = ascii::ToLower(utf8::TrimSpace(sha256));
  if (out.size() != 64) return {};
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return out;
}

std::string EncodeResumeRecord(const ResumeRecord& record) { return json::EncodeIndented(record) + "\n"; }

Result<ResumeRecord> DecodeResumeRecord(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kMaxResumeRecordBytes) {
    return Fail(refused("larger than " + std::to_string(kMaxResumeRecordBytes) + " bytes"));
  }
  Result<json::Value> parsed = json::Parse(text, kRecordDepth);
  if (!parsed) return Fail(Error::WithPrefix("resume record", parsed.error()));
  if (!parsed->is_object()) return Fail(refused("not an object"));
  ResumeRecord r;
  if (Error err = json::DecodeValue(*parsed, r)) return Fail(Error::WithPrefix("resume record", err));
  if (r.URL.empty() || r.URL.size() > kMaxURLBytes) return Fail(refused("bad url"));
  if (r.Size <= 0) return Fail(refused("bad size"));
  if (NormalizedSHA256(r.SHA256) != r.SHA256) return Fail(refused("bad sha256"));
  if (r.ETag.empty() == r.LastModified.empty()) return Fail(refused("not exactly one validator"));
  if (!r.ETag.empty() && !IsStrongETag(r.ETag)) return Fail(refused("bad etag"));
  if (!r.LastModified.empty() && !IsUsableLastModified(r.LastModified)) return Fail(refused("bad lastModified"));
  if (r.FlushedBytes < 0 || r.FlushedBytes > r.Size) return Fail(refused("bad flushedBytes"));
  return r;
}

Error WriteResumeRecord(const std::string& path, const ResumeRecord& record) {
  const std::string text = EncodeResumeRecord(record);
  // Nothing is written that a reader would refuse.
  if (Result<ResumeRecord> back = DecodeResumeRecord(text); !back) return back.error();
  // Not flushed: the partial's bytes it names were flushed before, and a
  // record that a power cut loses or tears is refused by the next reader,
  // which then starts over. The rename keeps a live reader from seeing half.
  return files::WriteFileAtomic(path, text, {.mode = 0600, .sync = false});
}

Result<ResumablePartial> ReadResumablePartial(const std::string& artifact) {
  Result<std::string> text = readBounded(files::ResumeRecordName(artifact), kMaxResumeRecordBytes);
  if (!text) return Fail(text.error());
  Result<ResumeRecord> record = DecodeResumeRecord(*text);
  if (!record) return Fail(record.error());
  const std::string partial = files::PartialFileName(artifact);
  struct stat st;
  if (lstat(partial.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", partial, errno));
  if (!S_ISREG(st.st_mode)) return Fail(refused("partial file is not a regular file"));
  if (st.st_nlink > 1) return Fail(refused("partial file has more than one link"));
  if (st.st_size > record->Size) return Fail(refused("partial file holds more than the release"));
  // Bytes beyond the flushed length may be zeros after a power cut; without
  // one, none is known to be right.
  if (record->FlushedBytes == 0) return Fail(refused("nothing flushed"));
  if (st.st_size < record->FlushedBytes) return Fail(refused("partial file is shorter than its flushed length"));
  const int64_t have = record->FlushedBytes;
  return ResumablePartial{std::move(*record), have};
}

}  // namespace kestrilo::update
