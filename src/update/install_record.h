// What an install remembers about releases, in its state directory: the
// rollout bucket it drew once, the artifacts its versions were installed
// from, the releases that failed to start here and are not tried again, and
// the releases whose one start so far only missed its ready time.
//
//   <state_dir>/rollout.json    {"bucket": 0..99}
//   <state_dir>/releases.json   {"installed": [...], "failed": [...], "missedReady": [...]}
//
// "missedReady" is left out while it is empty, and a file without it (one
// written before it existed) reads as a record without misses.
//
// Both are written atomically with mode 0600 (the directory 0700 when it is
// made). The launcher writes them; `kestrilo-ctl forget-failed` clears the
// failed list and the missed ready times. Changes of releases.json are one
// read-change-write under the file lock "releases.json.lock", so neither
// loses the other's change.
// Nothing takes it while holding the layout lock (update/pointer.h), and
// nothing waits for anything else while holding it, so a wait for it is
// bounded (kReleaseRecordLockWait). Every file here is read as the launcher
// reads what it keeps (files::OpenRegularFile): a FIFO, a link or anything
// else that is no regular file is refused, never waited on or followed.
// Functions of plain values and files; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "manifest/manifest.h"

namespace kestrilo::update {

// The number of buckets: a release with rolloutPercent p reaches the
// installs whose bucket is below p.
inline constexpr int64_t kRolloutBuckets = 100;

std::string RolloutBucketPath(std::string_view state_dir);
// The bucket kept in the state directory, when there is a readable one (a
// regular file: anything else is no bucket, and the next draw replaces it).
std::optional<int64_t> ReadRolloutBucket(std::string_view state_dir);
// The kept bucket, else one drawn uniformly from the system's random source
// and kept (a failure to keep it is returned with the drawn bucket, which
// the caller may still use for this run).
struct DrawnBucket {
  int64_t bucket = 0;
  Error keepError;
};
DrawnBucket LoadOrDrawRolloutBucket(std::string_view state_dir);
// Whether an install in `bucket` is offered `release` by a scheduled check.
inline bool InRollout(const manifest::Manifest& release, int64_t bucket) { return bucket < release.RolloutShare(); }

// The artifact a version was installed from.
struct InstalledRelease {
  std::string Version{};
  std::string SHA256{};

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("version", &InstalledRelease::Version), Field("sha256", &InstalledRelease::SHA256));
  }
};

// A release that was rolled back here. An empty SHA256 (a version that did
// not come from a downloaded artifact, a bundle copied by the bootstrap, say)
// stands for every build of that version.
struct FailedRelease {
  std::string Version{};
  std::string SHA256{};
  Time FailedAt{};
  std::string Reason{};

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("version", &FailedRelease::Version),
                           Field("sha256", &FailedRelease::SHA256, Omit::kEmpty),
                           Field("failedAt", &FailedRelease::FailedAt), Field("reason", &FailedRelease::Reason));
  }
};

// A build whose start here missed its ready time, and did nothing worse (it
// did not exit, crash or hang in probation): a slow first start (macOS scans
// a new app bundle) is no broken release. It is not recorded failed: the next
// check offers it again, and that start gets twice the ready timeout; a second
// miss of the same build records it failed. Keyed as FailedRelease is: the
// version and the digest it was installed from (empty when none is recorded).
struct MissedReadyRelease {
  std::string Version{};
  std::string SHA256{};
  Time MissedAt{};
  std::string Reason{};

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(
        Field("version", &MissedReadyRelease::Version), Field("sha256", &MissedReadyRelease::SHA256, Omit::kEmpty),
        Field("missedAt", &MissedReadyRelease::MissedAt), Field("reason", &MissedReadyRelease::Reason));
  }
};

struct ReleaseRecord {
  std::vector<InstalledRelease> Installed{};
  std::vector<FailedRelease> Failed{};
  std::vector<MissedReadyRelease> MissedReady{};

  static auto JsonFields() {
    using json::Field;
    using json::Omit;
    return std::make_tuple(Field("installed", &ReleaseRecord::Installed), Field("failed", &ReleaseRecord::Failed),
                           Field("missedReady", &ReleaseRecord::MissedReady, Omit::kEmpty));
  }
};

// How many entries each list keeps, the oldest dropped first, and the size
// past which the file is not read.
inline constexpr size_t kMaxInstalledReleases = 32;
inline constexpr size_t kMaxFailedReleases = 32;
inline constexpr size_t kMaxMissedReadyReleases = 32;
inline constexpr size_t kMaxReleaseRecordBytes = 64 * 1024;

std::string ReleaseRecordPath(std::string_view state_dir);
// The record; an absent file is an empty record. An empty `state_dir` keeps
// nothing: always empty. A releases.json that is no regular file fails with
// "open <path>: not a regular file" (a link: "open <path>: too many levels
// of symbolic links").
Result<ReleaseRecord> ReadReleaseRecord(std::string_view state_dir);
// The longest wait for the record's lock. Its holders read, change and
// write a file of at most kMaxReleaseRecordBytes, which takes milliseconds;
// a holder that keeps it longer is stuck (a stopped process), and the
// waiter, a rollback among them, goes on without the record rather than
// waiting for it.
inline constexpr Duration kReleaseRecordLockWait = std::chrono::seconds(2);

// One read-change-write: `change` gets the record (empty when the file is
// absent, unreadable or not a record: it is replaced) and returns whether to
// write it. The lists are cut to their limits before writing. The lock is
// waited for at most `lock_wait`; when it is still held then, nothing is
// changed and the error is "lock <path>.lock: still held elsewhere after
// <lock_wait>" (files::ErrLockHeld); a lock file that is no regular file
// fails with "open <path>.lock: not a regular file".
Error ChangeReleaseRecord(std::string_view state_dir, const std::function<bool(ReleaseRecord&)>& change,
                          Duration lock_wait = kReleaseRecordLockWait);

// Removes the temporaries that writers of the two files (and of
// newest-release.json, update/newest_release.h) killed mid-write
// left in `state_dir`, holding the record's lock. The rollout bucket's
// writer is the running launcher alone, so the launcher's start is the one
// caller. The lock is not waited for: while another holds it, nothing is
// removed and the error is the lock's (files::ErrLockHeld).
Error RemoveRecordTemporaries(std::string_view state_dir);

// Whether `release` is the same release as the failed one: the same version
// text and, when the record has one, the same artifact digest (white space
// and letter case aside).
bool SameRelease(const FailedRelease& failed, const manifest::Manifest& release);
// The first failed record that `release` matches.
const FailedRelease* FindFailed(const ReleaseRecord& record, const manifest::Manifest& release);
// The digest the newest installed entry of `version` records; empty when none.
std::string InstalledDigest(const ReleaseRecord& record, std::string_view version);
// The missed ready time of the installed build of `version` (the version with
// the digest InstalledDigest gives, white space and letter case aside); null
// when that build has none. A miss of an earlier build of the version (one
// republished since) is not its.
const MissedReadyRelease* FindMissedReady(const ReleaseRecord& record, std::string_view version);

// "release <v> failed to start here (<reason>) and is not tried again;
// `kestrilo-ctl forget-failed` lets it be tried": why a check skips it and
// an apply refuses it.
Error FailedReleaseError(const FailedRelease& failed);

}  // namespace kestrilo::update
