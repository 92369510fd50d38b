// The update service: the one object through which the launcher learns about
// new releases and installs them. It holds the update configuration, the
// state word ("checking", "downloading", ...), the newest known release that
// is newer than the installed version (the pending release), the schedule of
// the periodic manifest check and the progress of a running download.
//
// Threads and locks: every operation may be called from any thread. `mu_` is a
// leaf lock: while holding it the service calls nothing but the pure version
// ordering of the manifest package, and never calls back into its owner. It
// is never held across network or file work. At most one check runs at a
// time (a second one is refused at once, not queued); downloads and staging
// are not guarded here, their caller serialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "manifest/manifest.h"
#include "update/newest_release.h"
#include "update/worker.h"

namespace kestrilo::update {

struct FailedRelease;

// A state word. The update service sets the values below but "launching";
// the supervisor uses the same type and words, "launching" its own, and
// never "checking" or "verifying".
using State = std::string;

inline constexpr const char* kStateIdle = "idle";                // nothing in progress, nothing newer pending
inline constexpr const char* kStateChecking = "checking";        // a manifest check runs
inline constexpr const char* kStateAvailable = "available";      // the last check found a newer release
inline constexpr const char* kStateDownloading = "downloading";  // an artifact is being downloaded
inline constexpr const char* kStateVerifying = "verifying";      // an artifact is verified and unpacked
inline constexpr const char* kStateStaged = "staged";            // a release is unpacked (and marked pending)
inline constexpr const char* kStateError = "error";              // the last operation failed
inline constexpr const char* kStateLaunching = "launching";      // an app was started, its ready report awaited

inline constexpr Duration kCheckIntervalDefault = std::chrono::hours(4);
inline constexpr Duration kCheckJitterDefault = std::chrono::minutes(15);
// After a failed check the next one is due this long after it, twice as long
// after each further failure, and never later than the regular schedule: a
// laptop started offline learns of a release soon after it is back online,
// and a broken server is not asked in a tight loop.
inline constexpr Duration kCheckRetryFirst = std::chrono::minutes(5);

// "update check already in progress": a check is running, or a scheduled
// check is not yet due.
extern const Error ErrUpdateCheckInProgress;

// "staged release is superseded": MarkPendingRestart found a version in the
// pointer (pending or current) that is at least as new as the one it was to
// mark, and left the pointer as it was.
extern const Error ErrReleaseSuperseded;

// The channel and the platform that manifests are asked for unless the
// configuration names others.
inline constexpr const char* kChannelDefault = "stable";
inline constexpr const char* kPlatformDefault = "darwin-arm64";

// The update configuration, a plain value copied by NewService. A field that
// is zero (empty) gets its default there; negative durations and sizes stay
// as they are.
struct Config {
  std::string ManifestURL;  // empty: every check is a no-op that sets "idle"
  // Default "stable"; the first value of the channel, which SetChannel
  // changes.
  std::string Channel;
  std::string Platform;  // default "darwin-arm64"
  std::string CurrentVersion;
  std::string AppRoot;             // required for downloading
  std::string UpdateRoot;          // default AppRoot
  std::string CurrentPointerPath;  // default AppRoot/current.json, only when AppRoot is set
  std::string CurrentAppPath;      // carried; nothing here reads it
  // Where checks and installs run; null: a worker process
  // (NewProcessWorker) started from WorkerPath, given WorkerSilenceLimit.
  std::shared_ptr<update::Worker> Worker;
  std::string WorkerPath;          // empty: kestrilo-update-worker beside the running executable
  Duration WorkerSilenceLimit{0};  // default 30 s
  // Told of what a worker process writes on its standard error
  // (ProcessWorkerOptions::OnOutput); null: nothing of it is kept.
  std::function<void(const WorkerOutput& output)> OnWorkerOutput;
  Duration ManifestTimeout{0};              // whole manifest request; default 5 s
  Duration DownloadTimeout{0};              // stall limit of a download; default 30 s
  int64_t MaxManifestBytes = 0;             // default 262144
  int64_t MaxArtifactBytes = 0;             // default 536870912
  bool AllowFileFixtures = false;           // accept "file" artifact URLs
  Duration CheckInterval{0};                // default 4 h
  Duration Jitter{0};                       // subtracted from CheckInterval; default 15 min
  std::vector<std::string> AllowedOrigins;  // empty: every origin
  // Ed25519 public keys (worker/signature.h) of which one must have signed
  // every release; empty: signatures are carried and not checked.
  std::vector<std::string> TrustedKeys;
  // Told (once per pointer file and process) when the file system refuses the
  // pointer's lock file and changes fall back to the in-process lock.
  std::function<void(const Error& warning)> OnPointerLockFallback;
  // Where the install keeps its rollout bucket and its record of installed
  // and failed releases (update/install_record.h). Empty: nothing is kept,
  // and the bucket is drawn once per service.
  std::string StateDir;
  // Told, once per check, when the check skips a release that failed to
  // start here (FailedReleaseError).
  std::function<void(const Error& warning)> OnFailedReleaseSkipped;
  // Told when keeping the rollout bucket, the release record or the newest
  // signed release failed; the check or install goes on.
  std::function<void(const Error& warning)> OnRecordError;
  // Told when a check refuses a manifest that its signatures let through:
  // an older release than the newest signed one seen here (a replay), or
  // one past its expiresAt (a frozen copy). The check fails with `why`.
  std::function<void(const Error& why)> OnManifestRefused;
  // Told when an install's delta from the installed version failed and the
  // install goes on with the release's archive.
  std::function<void(const manifest::Manifest& release, const std::string& from_version, const Error& why)>
      OnDeltaFallback;
  // Told when an install has brought `release` into its version directory:
  // the bytes this install fetched (none for an artifact already downloaded),
  // and the version its delta came from (empty: the whole archive).
  std::function<void(const manifest::Manifest& release, int64_t fetched_bytes, const std::string& delta_from)>
      OnInstalled;
};

// How Service::Rollback goes back and what it records.
struct RollbackOptions {
  // Back to the pointer's previous version (at its recorded path) rather
  // than to the last known good one.
  bool toPrevious = false;
  // The version only missed its ready time: not an exit, a crash or a hang
  // in probation. Its first miss gives it a second chance.
  bool missedReady = false;
};

class Service {
 public:
  // A snapshot of the state word, the last error's text, the pending
  // release and the release the last successful check fetched, whether or not
  // it was offered (each null when none; the records they point to are never
  // modified), and the refusal of that release when the check skipped it
  // because it failed here, or a rollback since recorded it failed (empty
  // when none).
  //
  // `requiredFailed`: that release is refused as failed here (skippedFailed
  // is set) and the current version is below its minimum version
  // (latest->Requires(current)): an update is required and this install
  // cannot take it, so the app can tell the user to get help rather than
  // only that an update is required.
  struct Snapshot {
    update::State state;
    std::string lastError;
    std::shared_ptr<const manifest::Manifest> pending;
    std::shared_ptr<const manifest::Manifest> latest;
    Error skippedFailed;
    bool requiredFailed = false;
  };

  struct Progress {
    int64_t downloaded = 0;
    int64_t total = 0;
  };

  // Use NewService; the defaults are applied here. The schedule (on the
  // clock's ContinuousNow) and the pointer's UpdatedAt (on its WallNow) read
  // `clock`, which must outlive the service.
  explicit Service(Config config, const Clock& clock = RealClock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A copy of the configuration after defaults, with the current version
  // and channel.
  Config config() const;

  // The channel whose manifest the next check asks for and accepts (empty:
  // "stable"). A release found on the channel before stays pending until
  // that check decides anew. The caller validates the name.
  void SetChannel(const std::string& channel);

  Snapshot State() const;
  Progress DownloadProgress() const;

  // Records a new installed version. A pending release that is not newer
  // than it is dropped and the state becomes "idle" (lastError cleared);
  // otherwise state and pending release stay.
  void SetCurrentVersion(const std::string& version);

  // A scheduled check: refused with ErrUpdateCheckInProgress when another
  // check runs or, after a first check, before the next one is due. With an
  // empty ManifestURL it only sets "idle" and returns null. Otherwise it sets
  // "checking", has the worker fetch the manifest (with the configuration's
  // limits, channel, platform and origins, under `ctx`) and check its
  // signature against TrustedKeys, moves the
  // schedule on whether or not that succeeded, and then either sets "error"
  // with the error's text (pending release unchanged) and returns the error,
  // or returns the fetched release as the new pending one ("available") when
  // it is newer than the current version and offered, or drops the pending
  // release, sets "idle" and returns null. A newer release is not offered
  // when it failed to start here (the record in StateDir; told to
  // OnFailedReleaseSkipped), nor, in a scheduled check, when this install's
  // rollout bucket lies outside its rolloutPercent and the current version is
  // not below its minimumVersion, nor, in any check, when its rolloutPercent
  // is 0 (halted), even to an install below its minimumVersion. The manifest
  // is asked for at ManifestURLFor(ManifestURL, channel). Blocks for the
  // fetch.
  //
  // With TrustedKeys, a manifest older than the newest signed release seen
  // here (update/newest_release.h: RefuseRollback) fails the check as an
  // error would, whether or not it would be offered, and so does, signed
  // or not, a manifest whose expiresAt has come on the clock's WallNow:
  //   "release manifest of %q expired at <t> (the time here is <t>)"
  // (code kServer), each told to OnManifestRefused. A signed manifest newer
  // than the newest seen becomes it (kept in StateDir, and in the service
  // for its life) before it is offered.
  Result<std::shared_ptr<const manifest::Manifest>> Check(const Context& ctx);
  // The same operation as Check.
  Result<std::shared_ptr<const manifest::Manifest>> CheckForUpdate(const Context& ctx);
  // A forced check, the one a person asks for: as Check, but it ignores the
  // schedule (not a running check) and the rollout's share (not its halt).
  Result<std::shared_ptr<const manifest::Manifest>> ManualCheck(const Context& ctx);
  // A check the app asks for on its own (not a person): as ManualCheck it
  // ignores the schedule (not a running check), as Check it keeps the rollout.
  Result<std::shared_ptr<const manifest::Manifest>> AskedCheck(const Context& ctx);

  // Whether a scheduled check is due at `continuous_now`, an instant of the
  // service's clock's ContinuousNow: always before the first check, else from
  // (last fetch + CheckInterval - Jitter) on. On that clock the interval
  // counts the time the machine slept, and setting the wall clock back or
  // forward moves no check. After failed fetches the next check is due
  // sooner (kCheckRetryFirst, doubling); a fetch that succeeds restores the
  // regular schedule.
  bool ShouldCheck(TimePoint continuous_now) const;
  // When the next scheduled check is due, on the same clock; empty before the
  // first fetch (one is due at once).
  std::optional<TimePoint> NextCheck() const;

  // ---- Installing (service_install.cpp) ----

  // Brings `release` to an installed version directory through the worker
  // (Worker::Install: signature, download or reuse of the artifact,
  // verification, unpacking under the layout lock) and returns its path;
  // the worker's "downloading" and "verifying" become the state and its
  // progress the download progress. "app root is required" with an empty
  // AppRoot leaves the state alone; every other failure sets "error" with
  // its text and is returned. On success the release becomes the pending
  // one ("staged") and its artifact digest is recorded against its version.
  // A release that failed to start here is refused before any work, with
  // FailedReleaseError. Blocks for the work; the caller serialises calls.
  Result<std::string> DownloadAndStage(const Context& ctx, const manifest::Manifest& release);
  // Makes a private copy of `release` the pending release and sets "staged".
  void Stage(const manifest::Manifest& release);
  // Records `version` as PendingVersion (and UpdatedAt) in the pointer file
  // through UpdateCurrentPointer, then sets "staged". Within that one
  // read-change-write, a version becomes pending only when it is newer than
  // the current version and than a pending one already recorded: a newer
  // version recorded meanwhile (a bootstrap of a newer bundle, say) is never
  // replaced by an older one. Otherwise nothing is written and the result is
  //   "staged release <v> is superseded by pending version <p>" or
  //   "staged release <v> is superseded by current version <c>"
  // wrapping ErrReleaseSuperseded; the state becomes "staged" when a version
  // is pending, else "idle". The same version already pending is success
  // without a write. A pointer that cannot be read is returned with the state
  // unchanged; a failed write sets "error".
  Error MarkPendingRestart(const std::string& version);
  // Points the pointer back at the last known good version (its directory
  // under AppRoot/versions), else at the previous version, clears the
  // pending version, calls SetCurrentVersion and sets "idle". When the last
  // check's release names a minimum version, a target below it gives way to
  // the other one when that one is not below it; with none at or above the
  // minimum the usual target runs (an old app that starts beats none, and the
  // status says that an update is required). With options.toPrevious the
  // target is the previous version at its recorded path, whatever the last
  // known good one and the minimum: a version that crashed in probation may
  // already be the last known good one, and the version it replaced is what
  // worked. The version rolled back from is recorded as failed here, with the
  // digest it was installed from, before the pointer moves; with
  // options.missedReady (it only missed its ready time) the first miss of
  // that build is recorded apart instead and the release is offered again
  // (ReadyTimeoutFactor), a second miss records it failed. A release recorded
  // failed that is the last check's one becomes skippedFailed. Nothing is
  // recorded when the target is the current version. Without a target (with
  // toPrevious: no previous version or path, or the previous version is the
  // current one) it fails with "rollback unavailable: <reason>"; every
  // failure sets "error". The target directory is not checked here.
  // `rolled_back`, when given, receives the versions it went from and to.
  struct RolledBack {
    std::string from;
    std::string to;
  };
  Error Rollback(const std::string& reason, RolledBack* rolled_back = nullptr, RollbackOptions options = {});
  // The factor on the ready timeout of a start of `version`: 2 when its
  // installed build has a missed ready time on record (its second chance),
  // else 1. An unreadable record counts as no miss (the checks report it).
  // Reads the record; never takes the service's lock.
  int ReadyTimeoutFactor(const std::string& version) const;
  // `version` came up: its missed ready times are forgotten, so that a later
  // slow start of it has its own second chance. Writes the record only when
  // there is one to forget; a failure to is told to OnRecordError. Never
  // takes the service's lock.
  void ForgetMissedReady(const std::string& version);
  // CurrentPointerPath after defaults.
  const std::string& pointerPath() const { return config_.CurrentPointerPath; }
  // The installed version that an install of `release` may build on with a
  // delta, and its directory: the pointer's current version, when the
  // release lists a delta and the version lies in its usual place. Empty
  // members otherwise.
  struct DeltaBase {
    std::string version;
    std::string dir;
  };
  DeltaBase deltaBase(const manifest::Manifest& release) const;

 private:
  // The rollback and expiry rules of Check for a fetched manifest; a signed
  // one newer than the newest seen is kept as it.
  Error refuseStale(const manifest::Manifest& release);
  // `now`: whatever the schedule says; `everyone`: whatever the rollout says.
  Result<std::shared_ptr<const manifest::Manifest>> runCheck(const Context& ctx, bool now, bool everyone);
  // The rollout bucket: read or drawn once, then kept for the service's life.
  int64_t rolloutBucket();
  // Records, before a rollback from `version`, why it failed: a first
  // missed ready time of its installed build apart (missed_ready), anything
  // else as failed, which also drops the build's missed entry. Returns the
  // failed entry when one was written.
  std::optional<FailedRelease> recordRollback(const std::string& version, const std::string& reason, bool missed_ready);
  bool beginCheck(bool force);
  void endCheck();
  void markChecked(TimePoint continuous_now, bool fetched);
  void setState(const update::State& state, const std::string& last_error) LOCKS_EXCLUDED(mu_);
  // Also the progress callback of a download.
  void setDownloadProgress(int64_t downloaded, int64_t total) LOCKS_EXCLUDED(mu_);

  const Clock& clock_;
  // Fixed after construction; its CurrentVersion is only the first value of
  // currentVersion_.
  const Config config_;
  const std::shared_ptr<update::Worker> worker_;

  mutable Mutex mu_;
  std::string currentVersion_ GUARDED_BY(mu_);
  std::string channel_ GUARDED_BY(mu_);
  update::State state_ GUARDED_BY(mu_) = kStateIdle;
  std::string lastError_ GUARDED_BY(mu_);
  std::shared_ptr<const manifest::Manifest> pending_ GUARDED_BY(mu_);
  std::shared_ptr<const manifest::Manifest> latest_ GUARDED_BY(mu_);
  Error skippedFailed_ GUARDED_BY(mu_);
  std::optional<int64_t> bucket_ GUARDED_BY(mu_);
  // The newest signed release seen by this service; the record in StateDir
  // is the one that outlives it.
  std::optional<NewestRelease> newest_ GUARDED_BY(mu_);
  // The last fetch and the next scheduled one, on the clock's ContinuousNow;
  // empty before the first fetch.
  std::optional<TimePoint> lastChecked_ GUARDED_BY(mu_);
  TimePoint nextCheck_ GUARDED_BY(mu_);
  int failedChecks_ GUARDED_BY(mu_) = 0;  // fetches failed in a row
  bool checking_ GUARDED_BY(mu_) = false;
  int64_t downloaded_ GUARDED_BY(mu_) = 0;
  int64_t downloadTotal_ GUARDED_BY(mu_) = 0;
};

// The manifest URL for `channel`: `url` with every "{channel}" replaced by
// it, so that one setting names each channel's manifest. A URL without one
// is the same for every channel, and its manifest's channel must match.
std::string ManifestURLFor(std::string_view url, std::string_view channel);

// The trusted keys of a build setting: keys separated by commas, semicolons
// or white space; empty parts are dropped.
std::vector<std::string> ParseTrustedKeys(std::string_view setting);

// A new shared service with `config` after defaults: "idle", nothing pending,
// never checked, no progress. Never fails.
std::shared_ptr<Service> NewService(Config config, const Clock& clock = RealClock());

}  // namespace kestrilo::update
