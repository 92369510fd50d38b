// The service's operations that change what is installed: downloading and
// staging a release, marking it pending, and rolling the pointer back.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "update/install_record.h"
#include "update/pointer.h"
#include "update/service.h"

namespace kestrilo::update {

const Error ErrReleaseSuperseded = Error::New("staged release is superseded", ErrorCode::kRefused);

Service::DeltaBase Service::deltaBase(const manifest::Manifest& release) const {
  if (release.Deltas.empty()) return {};
  // Read without the lock: the delta checks every base file it takes, so a
  // version changed or removed since gives a fallback, never a wrong tree.
  Result<CurrentPointer> pointer = ReadCurrentPointer(pointerPath());
  if (!pointer) return {};
  // Only a version in its usual place under the root: a pointer naming
  // another directory (a development tree, say) has no base a delta knows.
  const std::string dir = platform::VersionDir(config_.AppRoot, pointer->CurrentVersion);
  const std::string named = path::IsAbs(pointer->CurrentAppPath)
                                ? path::Clean(pointer->CurrentAppPath)
                                : path::Join({config_.AppRoot, pointer->CurrentAppPath});
  if (named != dir) return {};
  return {pointer->CurrentVersion, dir};
}

Result<std::string> Service::DownloadAndStage(const Context& ctx, const manifest::Manifest& release) {
  if (config_.AppRoot.empty()) return Fail(Error::WithCode(ErrorCode::kRefused, platform::ErrAppRootRequired));
  // A release that failed to start here is not fetched again: each attempt
  // would download it whole and fail the same way.
  Result<ReleaseRecord> record = ReadReleaseRecord(config_.StateDir);
  if (!record && config_.OnRecordError) config_.OnRecordError(record.error());
  if (const FailedRelease* failed = record ? FindFailed(*record, release) : nullptr) {
    Error refused = FailedReleaseError(*failed);
    setState(kStateError, refused.text());
    return Fail(refused);
  }
  const DeltaBase base = deltaBase(release);
  // What the log says of the install: where its bytes came from.
  std::optional<int64_t> first_progress;
  int64_t last_progress = 0;
  std::string delta_from;
  Result<std::string> installed =
      worker_->Install(ctx,
                       {.Release = release,
                        .UpdateRoot = config_.UpdateRoot,
                        .PointerPath = pointerPath(),
                        .BaseVersion = base.version,
                        .BaseDir = base.dir,
                        .StallTimeoutNanos = config_.DownloadTimeout.count(),
                        .MaxBytes = config_.MaxArtifactBytes,
                        .AllowFile = config_.AllowFileFixtures,
                        .AllowedOrigins = config_.AllowedOrigins,
                        .TrustedKeys = config_.TrustedKeys},
                       {.OnState = [this](const std::string& state) { setState(state, ""); },
                        .OnProgress =
                            [&](int64_t downloaded, int64_t total) {
                              if (!first_progress) first_progress = downloaded;
                              last_progress = downloaded;
                              setDownloadProgress(downloaded, total);
                            },
                        .OnLockFallback = config_.OnPointerLockFallback,
                        .OnDelta =
                            [&](const std::string& from) {
                              // The progress that follows counts the delta's bytes.
                              delta_from = from;
                              first_progress.reset();
                            },
                        .OnDeltaFallback =
                            [&](const Error& why) {
                              delta_from.clear();
                              first_progress.reset();
                              if (config_.OnDeltaFallback) config_.OnDeltaFallback(release, base.version, why);
                            }});
  if (!installed) {
    setState(kStateError, installed.error().text());
    return Fail(installed.error());
  }
  // The digest goes with the version, so that a rollback of it can tell this
  // build from a later one of the same version.
  if (Error err = ChangeReleaseRecord(config_.StateDir,
                                      [&](ReleaseRecord& r) {
                                        r.Installed.push_back({release.Version, release.SHA256});
                                        return true;
                                      });
      err && config_.OnRecordError) {
    config_.OnRecordError(err);
  }
  Stage(release);
  if (config_.OnInstalled) {
    config_.OnInstalled(release, first_progress ? last_progress - *first_progress : 0, delta_from);
  }
  return *installed;
}

void Service::Stage(const manifest::Manifest& release) {
  auto copy = std::make_shared<const manifest::Manifest>(release);
  {
    MutexLock lock(mu_);
    pending_ = std::move(copy);
  }
  setState(kStateStaged, "");
}

Error Service::MarkPendingRestart(const std::string& version) {
  Error read_error;
  Error superseded;
  bool pending_left = false;
  Error err = UpdateCurrentPointer(
      pointerPath(),
      [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        if (!current) {
          read_error = current.error();
          return Fail(read_error);
        }
        // Decided on the record as it is now, under its lock: a newer
        // version recorded since the download began wins.
        if (current->PendingVersion == version) return std::optional<CurrentPointer>();
        if (!current->PendingVersion.empty() && !manifest::IsUpdateAvailable(version, current->PendingVersion)) {
          superseded =
              Error::Wrap("staged release " + version + " is superseded by pending version " + current->PendingVersion,
                          ErrReleaseSuperseded);
          pending_left = true;
          return std::optional<CurrentPointer>();
        }
        if (!manifest::IsUpdateAvailable(version, current->CurrentVersion)) {
          superseded =
              Error::Wrap("staged release " + version + " is superseded by current version " + current->CurrentVersion,
                          ErrReleaseSuperseded);
          pending_left = !current->PendingVersion.empty();
          return std::optional<CurrentPointer>();
        }
        CurrentPointer next = *current;
        next.PendingVersion = version;
        next.UpdatedAt = clock_.WallNow();
        return std::optional<CurrentPointer>(next);
      },
      {config_.OnPointerLockFallback});
  if (read_error) return read_error;
  if (err) {
    setState(kStateError, err.text());
    return err;
  }
  if (superseded) {
    setState(pending_left ? kStateStaged : kStateIdle, "");
    return superseded;
  }
  setState(kStateStaged, "");
  return {};
}

Error Service::Rollback(const std::string& reason, RolledBack* rolled_back, RollbackOptions options) {
  std::string minimum;
  {
    MutexLock lock(mu_);
    if (latest_) minimum = latest_->MinimumVersion;
  }
  auto below_minimum = [&](const std::string& version) {
    return !minimum.empty() && manifest::compareVersions(version, minimum) < 0;
  };
  struct Target {
    std::string version;
    std::string app_path;
  };
  // The usual target is the last known good version, else the previous one;
  // the other one wins when the usual one is below the minimum version and
  // it is not. Empty when there is none.
  auto choose = [&](const CurrentPointer& p) -> Target {
    if (options.toPrevious) {
      if (p.PreviousVersion.empty() || p.PreviousAppPath.empty() || p.PreviousVersion == p.CurrentVersion) return {};
      return {p.PreviousVersion, p.PreviousAppPath};
    }
    std::vector<Target> targets;
    if (!p.LastKnownGoodVersion.empty()) {
      targets.push_back({p.LastKnownGoodVersion, platform::VersionDir(config_.AppRoot, p.LastKnownGoodVersion)});
    }
    targets.push_back({p.PreviousVersion, p.PreviousAppPath});
    if (below_minimum(targets.front().version)) {
      for (const Target& t : targets) {
        if (!t.version.empty() && !t.app_path.empty() && t.version != p.CurrentVersion && !below_minimum(t.version)) {
          return t;
        }
      }
    }
    if (targets.front().version.empty() || targets.front().app_path.empty()) return {};
    return targets.front();
  };

  // What failed is recorded before the pointer moves, so that a launcher
  // killed in between cannot forget it, and outside the pointer's lock, whose
  // holder waits for no other process. The pointer is read for that without
  // the lock; the switch below decides again on the record as it is then.
  // The record is bookkeeping and the rollback never waits on it: one that
  // cannot be written (its lock held past kReleaseRecordLockWait, a file
  // there that is no regular one) is reported through OnRecordError, and the
  // pointer moves all the same.
  std::optional<FailedRelease> failed;
  if (Result<CurrentPointer> before = ReadCurrentPointer(pointerPath())) {
    Target target = choose(*before);
    if (!target.version.empty() && target.version != before->CurrentVersion) {
      failed = recordRollback(before->CurrentVersion, reason, options.missedReady);
    }
  }

  std::string target_version;
  std::string from_version;
  Error err = UpdateCurrentPointer(pointerPath(),
                                   [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
                                     if (!current) return Fail(current.error());
                                     Target chosen = choose(*current);
                                     if (chosen.version.empty())
                                       return Fail(Error::New("rollback unavailable: " + reason));
                                     CurrentPointer next = *current;
                                     next.CurrentVersion = chosen.version;
                                     next.CurrentAppPath = chosen.app_path;
                                     next.PendingVersion.clear();
                                     next.UpdatedAt = clock_.WallNow();
                                     target_version = chosen.version;
                                     from_version = current->CurrentVersion;
                                     return std::optional<CurrentPointer>(next);
                                   },
                                   {config_.OnPointerLockFallback});
  if (err) {
    setState(kStateError, err.text());
    return err;
  }
  SetCurrentVersion(target_version);
  setState(kStateIdle, "");
  if (failed) {
    // The status says at once that the release is refused here, not only
    // after the next check.
    MutexLock lock(mu_);
    if (latest_ && SameRelease(*failed, *latest_)) skippedFailed_ = FailedReleaseError(*failed);
  }
  if (rolled_back != nullptr) *rolled_back = {from_version, target_version};
  return {};
}

std::optional<FailedRelease> Service::recordRollback(const std::string& version, const std::string& reason,
                                                     bool missed_ready) {
  const Time now = clock_.WallNow();
  std::optional<FailedRelease> failed;
  Error err = ChangeReleaseRecord(config_.StateDir, [&](ReleaseRecord& r) {
    failed.reset();
    const std::string digest = InstalledDigest(r, version);
    if (missed_ready && FindMissedReady(r, version) == nullptr) {
      r.MissedReady.push_back({version, digest, now, reason});
      return true;
    }
    // One entry per release: a second failure of the same build replaces
    // it, and its miss, if any, has had its second chance.
    const MissedReadyRelease* missed = FindMissedReady(r, version);
    if (missed != nullptr) r.MissedReady.erase(r.MissedReady.begin() + (missed - r.MissedReady.data()));
    std::erase_if(r.Failed, [&](const FailedRelease& f) { return f.Version == version && f.SHA256 == digest; });
    r.Failed.push_back({version, digest, now, reason});
    failed = r.Failed.back();
    return true;
  });
  if (err) {
    if (config_.OnRecordError) config_.OnRecordError(err);
    return std::nullopt;
  }
  return failed;
}

int Service::ReadyTimeoutFactor(const std::string& version) const {
  Result<ReleaseRecord> record = ReadReleaseRecord(config_.StateDir);
  return record && FindMissedReady(*record, version) != nullptr ? 2 : 1;
}

void Service::ForgetMissedReady(const std::string& version) {
  // Every start that comes up asks: the record is read first, and locked and
  // written only when there is something to forget.
  if (Result<ReleaseRecord> record = ReadReleaseRecord(config_.StateDir);
      record &&
      std::ranges::none_of(record->MissedReady, [&](const MissedReadyRelease& m) { return m.Version == version; })) {
    return;
  }
  Error err = ChangeReleaseRecord(config_.StateDir, [&](ReleaseRecord& r) {
    return std::erase_if(r.MissedReady, [&](const MissedReadyRelease& m) { return m.Version == version; }) > 0;
  });
  if (err && config_.OnRecordError) config_.OnRecordError(err);
}

}  // namespace kestrilo::update
