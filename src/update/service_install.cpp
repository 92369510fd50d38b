// The service's operations that change what is installed: downloading and
// staging a release, marking it pending, and rolling the pointer back.
#include <optional>

#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "update/pointer.h"
#include "update/service.h"

namespace kestrilo::update {

const Error ErrReleaseSuperseded = Error::New("staged release is superseded");

std::string Service::pointerPath() const {
  if (!config_.CurrentPointerPath.empty()) return config_.CurrentPointerPath;
  return platform::PointerPathIn(config_.AppRoot);
}

Result<std::string> Service::DownloadAndStage(const Context& ctx, const manifest::Manifest& release) {
  if (config_.AppRoot.empty()) return Fail(platform::ErrAppRootRequired);
  Result<std::string> installed =
      worker_->Install(ctx,
                       {.Release = release,
                        .UpdateRoot = config_.UpdateRoot,
                        .PointerPath = pointerPath(),
                        .StallTimeoutNanos = config_.DownloadTimeout.count(),
                        .MaxBytes = config_.MaxArtifactBytes,
                        .AllowFile = config_.AllowFileFixtures,
                        .AllowedOrigins = config_.AllowedOrigins,
                        .TrustedKeys = config_.TrustedKeys},
                       {.OnState = [this](const std::string& state) { setState(state, ""); },
                        .OnProgress = [this](int64_t downloaded, int64_t total) { setDownloadProgress(downloaded, total); },
                        .OnLockFallback = config_.OnPointerLockFallback});
  if (!installed) {
    setState(kStateError, installed.error().text());
    return Fail(installed.error());
  }
  Stage(release);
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
      pointerPath(), [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        if (!current) {
          read_error = current.error();
          return Fail(read_error);
        }
        // Decided on the record as it is now, under its lock: a newer
        // version recorded since the download began wins.
        if (current->PendingVersion == version) return std::optional<CurrentPointer>();
        if (!current->PendingVersion.empty() && !manifest::IsUpdateAvailable(version, current->PendingVersion)) {
          superseded = Error::Wrap(
              "staged release " + version + " is superseded by pending version " + current->PendingVersion,
              ErrReleaseSuperseded);
          pending_left = true;
          return std::optional<CurrentPointer>();
        }
        if (!manifest::IsUpdateAvailable(version, current->CurrentVersion)) {
          superseded = Error::Wrap(
              "staged release " + version + " is superseded by current version " + current->CurrentVersion,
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

Error Service::Rollback(const std::string& reason) {
  std::string target_version;
  Error err = UpdateCurrentPointer(
      pointerPath(), [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        if (!current) return Fail(current.error());
        std::string version = current->PreviousVersion;
        std::string app_path = current->PreviousAppPath;
        if (!current->LastKnownGoodVersion.empty()) {
          version = current->LastKnownGoodVersion;
          app_path = platform::VersionDir(config_.AppRoot, version);
        }
        if (version.empty() || app_path.empty()) return Fail(Error::New("rollback unavailable: " + reason));
        CurrentPointer next = *current;
        next.CurrentVersion = version;
        next.CurrentAppPath = app_path;
        next.PendingVersion.clear();
        next.UpdatedAt = clock_.WallNow();
        target_version = version;
        return std::optional<CurrentPointer>(next);
      },
      {config_.OnPointerLockFallback});
  if (err) {
    setState(kStateError, err.text());
    return err;
  }
  SetCurrentVersion(target_version);
  setState(kStateIdle, "");
  return {};
}

}  // namespace kestrilo::update
