#include "update/install_record.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "platform/app_paths.h"

namespace kestrilo::update {

namespace {

// The records are flat: a document nested deeper is not one of ours.
constexpr size_t kRecordMaxDepth = 4;
constexpr size_t kMaxBucketFileBytes = 1024;

// The default lies outside the accepted range, so a document that decodes without setting the
// field is refused by ReadRolloutBucket.
struct BucketFile {
  int64_t Bucket = -1;

  static auto JsonFields() { return std::make_tuple(json::Field("bucket", &BucketFile::Bucket)); }
};

Error writeStateFile(std::string_view state_dir, const std::string& path, std::string_view data) {
  if (Error err = files::MakeDirs(std::string(state_dir), 0700)) return err;
  // The directory is flushed too: a record that a rollback writes before it
  // moves the pointer must be on disk before the pointer is.
  return files::WriteFileAtomic(path, data, {.mode = 0600, .sync_dir = true});
}

std::string normalDigest(std::string_view digest) { return ascii::ToLower(utf8::TrimSpace(digest)); }

template <typename T>
void keepNewest(std::vector<T>& list, size_t max) {
  // Entries are appended at the back, so the front is the oldest: 42 entries with a max of 32 lose
  // the first 10. The size check keeps the iterator arithmetic from reaching before begin().
  if (list.size() > max) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max));
}

}  // namespace

std::string RolloutBucketPath(std::string_view state_dir) { return platform::RolloutBucketPathIn(state_dir); }

std::optional<int64_t> ReadRolloutBucket(std::string_view state_dir) {
  if (state_dir.empty()) return std::nullopt;
  Result<std::string> data = files::ReadRegularFile(RolloutBucketPath(state_dir), kMaxBucketFileBytes);
  if (!data) return std::nullopt;
  Result<BucketFile> file = json::Decode<BucketFile>(*data, kRecordMaxDepth);
  if (!file || file->Bucket < 0 || file->Bucket >= kRolloutBuckets) return std::nullopt;
  return file->Bucket;
}

DrawnBucket LoadOrDrawRolloutBucket(std::string_view state_dir) {
  if (std::optional<int64_t> kept = ReadRolloutBucket(state_dir)) return {*kept, {}};
  // Uniform without modulo bias, from the system's generator.
  const auto bucket = static_cast<int64_t>(arc4random_uniform(static_cast<uint32_t>(kRolloutBuckets)));
  if (state_dir.empty()) return {bucket, {}};
  // If this write fails, the bucket holds for this call only and the next call draws again.
  Error err = writeStateFile(state_dir, RolloutBucketPath(state_dir), json::EncodeIndented(BucketFile{bucket}) + "\n");
  return {bucket, err};
}

std::string ReleaseRecordPath(std::string_view state_dir) { return platform::ReleaseRecordPathIn(state_dir); }

Result<ReleaseRecord> ReadReleaseRecord(std::string_view state_dir) {
  if (state_dir.empty()) return ReleaseRecord{};
  const std::string file = ReleaseRecordPath(state_dir);
  Result<std::string> data = files::ReadRegularFile(file, kMaxReleaseRecordBytes);
  if (!data) {
    if (IsNotExist(data.error())) return ReleaseRecord{};
    return Fail(data.error());
  }
  Result<ReleaseRecord> record = json::Decode<ReleaseRecord>(*data, kRecordMaxDepth);
  if (!record) return Fail(Error::Wrap(file + ": " + record.error().text(), record.error()));
  return record;
}

Error ChangeReleaseRecord(std::string_view state_dir, const std::function<bool(ReleaseRecord&)>& change,
                          Duration lock_wait) {
  if (state_dir.empty()) return {};
  if (Error err = files::MakeDirs(std::string(state_dir), 0700)) return err;
  const std::string file = ReleaseRecordPath(state_dir);
  // A file system without locks still gets the change: the record steers
  // checks, it guards nothing.
  Result<files::LockFile> lock = files::LockFile::Acquire(files::LockFileName(file), lock_wait);
  if (!lock && !Is(lock.error(), files::ErrLockUnsupported)) return lock.error();
  // No writer of the record is live while the lock is held: a temporary
  // there is a killed one's.
  (void)files::RemoveStaleTemporaries(std::string(state_dir), {path::Base(file)});
  Result<ReleaseRecord> record = ReadReleaseRecord(state_dir);
  ReleaseRecord next = record ? std::move(*record) : ReleaseRecord{};
  if (!change(next)) return {};
  keepNewest(next.Installed, kMaxInstalledReleases);
  keepNewest(next.Failed, kMaxFailedReleases);
  keepNewest(next.MissedReady, kMaxMissedReadyReleases);
  return writeStateFile(state_dir, file, json::EncodeIndented(next) + "\n");
}

Error RemoveRecordTemporaries(std::string_view state_dir) {
  if (state_dir.empty()) return {};
  const std::string file = ReleaseRecordPath(state_dir);
  // A missing state directory holds nothing to remove; the lock file is not
  // made for nothing.
  if (access(std::string(state_dir).c_str(), F_OK) != 0) return {};
  // A held lock means a writer at work: its temporary is no leftover, and
  // the sweep is left for the next start rather than waited for.
  Result<files::LockFile> lock = files::LockFile::Acquire(files::LockFileName(file), files::LockFile::Wait::kNoWait);
  if (!lock && !Is(lock.error(), files::ErrLockUnsupported)) return lock.error();
  return files::RemoveStaleTemporaries(std::string(state_dir),
                                       {path::Base(file), path::Base(RolloutBucketPath(state_dir)),
                                        path::Base(platform::NewestReleasePathIn(state_dir))});
}

bool SameRelease(const FailedRelease& failed, const manifest::Manifest& release) {
  if (failed.Version != release.Version) return false;
  // When the failed entry has a digest and the offered release has none, they do not match.
  return failed.SHA256.empty() || normalDigest(failed.SHA256) == normalDigest(release.SHA256);
}

// The pointer refers into record.Failed: it is valid only while the record lives and that list is
// not changed.
const FailedRelease* FindFailed(const ReleaseRecord& record, const manifest::Manifest& release) {
  for (const FailedRelease& f : record.Failed) {
    if (SameRelease(f, release)) return &f;
  }
  return nullptr;
}

std::string InstalledDigest(const ReleaseRecord& record, std::string_view version) {
  // Walks from the back, where the newest entries are, so a reinstalled version yields its latest
  // digest.
  for (auto it = record.Installed.rbegin(); it != record.Installed.rend(); ++it) {
    if (it->Version == version) return it->SHA256;
  }
  return "";
}

const MissedReadyRelease* FindMissedReady(const ReleaseRecord& record, std::string_view version) {
  const std::string digest = normalDigest(InstalledDigest(record, version));
  for (const MissedReadyRelease& m : record.MissedReady) {
    if (m.Version == version && normalDigest(m.SHA256) == digest) return &m;
  }
  return nullptr;
}

Error FailedReleaseError(const FailedRelease& failed) {
  return Error::New("release " + QuoteShort(failed.Version) + " failed to start here (" + failed.Reason +
                        ") and is not tried again; kestrilo-ctl forget-failed lets it be tried",
                    ErrorCode::kRefused);
}

}  // namespace kestrilo::update
