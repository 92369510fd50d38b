// The resume record: the small file kept beside an interrupted download's
// "<artifact>.partial" (files::ResumeRecordName: "<artifact>.resume") that
// lets a later attempt for the same release ask the server for the rest
// instead of starting over. It says which release the partial bytes belong to
// and the validator the server sent with them, which the next request hands
// back in If-Range so that a changed file is sent whole rather than spliced.
//
// The worker writes it before the first body byte lands, so that a worker
// killed mid-download leaves a pair that can be continued; the launcher's
// start-time clean-up and kestrilo-ctl read it to tell such a pair from a
// leftover. Everything read here is treated as hostile: the file is bounded,
// and a record that is not exactly what a download writes is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace kestrilo::update {

struct ResumeRecord {
  std::string URL{};           // the artifact URL as the release names it
  int64_t Size = 0;            // the release's size: what the whole file must hold
  std::string SHA256{};        // the release's digest, 64 lower-case hexadecimal digits
  std::string ETag{};          // a strong entity tag as sent, quotes included; or empty
  std::string LastModified{};  // the Last-Modified date as sent, when there is no ETag; or empty

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("url", &ResumeRecord::URL), Field("size", &ResumeRecord::Size),
                           Field("sha256", &ResumeRecord::SHA256), Field("etag", &ResumeRecord::ETag, Omit::kEmpty),
                           Field("lastModified", &ResumeRecord::LastModified, Omit::kEmpty));
  }

  // The validator to send in If-Range: the ETag, else the date.
  const std::string& Validator() const { return ETag.empty() ? LastModified : ETag; }

  friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

// The largest record file that is read at all: room for the longest URL a
// record holds (8192 bytes) even when every byte of it is written escaped.
inline constexpr int64_t kMaxResumeRecordBytes = 65536;

// Whether `etag` can serve in If-Range: a strong entity tag, a quoted string
// of visible ASCII without inner quotes, at most 512 bytes (a weak W/"..." tag
// cannot).
bool IsStrongETag(std::string_view etag);
// Whether `date` can serve in If-Range as a Last-Modified text: printable
// ASCII, not empty, at most 64 bytes, no blank at either end. Its form is the
// server's business: a date it does not recognise makes it send the whole file.
bool IsUsableLastModified(std::string_view date);
// The digest as a record keeps it: trimmed and lower-cased; empty when that
// is not 64 hexadecimal digits.
std::string NormalizedSHA256(std::string_view sha256);

// The file form: two-space indented JSON and one final line feed.
std::string EncodeResumeRecord(const ResumeRecord& record);

// The record in `text`, refused with "resume record: <reason>" unless it is
// one a download writes: at most kMaxResumeRecordBytes, a JSON object without
// NUL bytes nested one level, a URL of 1 to 8192 bytes, a positive size, a
// normalized digest, and exactly one validator that passes its check above.
Result<ResumeRecord> DecodeResumeRecord(std::string_view text);

// Writes the record to `path` as the one atomic replace does (a temporary in
// the same directory, flushed, renamed), mode 0600; a record that
// DecodeResumeRecord would refuse is not written, and its error returned.
Error WriteResumeRecord(const std::string& path, const ResumeRecord& record);

// An interrupted download that a later attempt may continue.
struct ResumablePartial {
  ResumeRecord Record{};
  int64_t Have = 0;  // the bytes the partial file holds, at most Record.Size
};

// The pair of artifact path `artifact`: its record and its partial file.
// Fails when the record is missing, is no regular file, or is refused by
// DecodeResumeRecord, and when the partial is missing, is no regular file or
// holds more than the record's size ("resume record: partial file holds more
// than the release"). Links are never followed. Reads, never changes.
Result<ResumablePartial> ReadResumablePartial(const std::string& artifact);

}  // namespace kestrilo::update
