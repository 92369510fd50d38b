// The resume record: the small file kept beside an interrupted download's
// "<artifact>.partial" (files::ResumeRecordName: "<artifact>.resume") that
// lets a later attempt for the same release ask the server for the rest
// instead of starting over. It says which release the partial bytes belong to
// and the validator the server sent with them, which the next request hands
// back in If-Range so that a changed file is sent whole rather than spliced.
//
// It also says how many of the partial's bytes were flushed to stable storage
// before it was written: only those are sure to be there after a power cut
// (a later write may come back as a hole of zeros), so a later attempt cuts
// the partial to that length and asks for the rest. The worker rewrites the
// record after each flush of the partial while it downloads and after the
// last one when it keeps the pair, so that a worker killed or a machine cut
// off mid-download leaves a pair that can be continued; the launcher's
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
  // The length of the partial's prefix that was on stable storage when the
  // record was written, at most Size. A record from before this member was
  // kept reads as 0: nothing is known to have survived.
  int64_t FlushedBytes = 0;

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("url", &ResumeRecord::URL), Field("size", &ResumeRecord::Size),
                           Field("sha256", &ResumeRecord::SHA256), Field("etag", &ResumeRecord::ETag, Omit::kEmpty),
                           Field("lastModified", &ResumeRecord::LastModified, Omit::kEmpty),
                           Field("flushedBytes", &ResumeRecord::FlushedBytes, Omit::kEmpty));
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
// normalized digest, exactly one validator that passes its check above, and a
// flushed length from 0 to the size ("resume record: bad flushedBytes"). A
// record torn by a power cut (empty, cut short, zeros) is refused too.
Result<ResumeRecord> DecodeResumeRecord(std::string_view text);

// Writes the record to `path` as the one atomic replace does (a temporary in
// the same directory, renamed), mode 0600, without flushing it: a record lost
// or torn by a power cut is refused when read, which costs only the resume. A
// record that DecodeResumeRecord would refuse is not written, and its error
// returned.
Error WriteResumeRecord(const std::string& path, const ResumeRecord& record);

// An interrupted download that a later attempt may continue.
struct ResumablePartial {
  ResumeRecord Record{};
  // The bytes a later attempt keeps: the record's flushed length, more than 0.
  // The partial file holds at least that many and at most Record.Size.
  int64_t Have = 0;
};

// The pair of artifact path `artifact`: its record and its partial file.
// Fails when the record is missing, is no regular file, or is refused by
// DecodeResumeRecord; when it names no flushed bytes ("resume record: nothing
// flushed"); and when the partial is missing, is no regular file, has another
// hard link ("resume record: partial file has more than one link": bytes
// written to it would land in a file outside the download directory's care),
// holds more than the record's size ("resume record: partial file holds more
// than the release") or less than the flushed length ("resume record: partial
// file is shorter than its flushed length": its metadata was lost). Links are
// never followed. Reads, never changes.
Result<ResumablePartial> ReadResumablePartial(const std::string& artifact);

}  // namespace kestrilo::update
