// The service's operations that change what is installed: downloading and
// staging a release, marking it pending, and rolling the pointer back.
#include <optional>

#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"
#include "platform/executable.h"
#include "update/download.h"
#include "update/pointer.h"
#include "update/service.h"
#include "update/signature.h"
#include "update/stage_zip.h"
#include "update/url_policy.h"
#include "update/verify.h"

namespace kestrilo::update {

const Error ErrReleaseSuperseded = Error::New("staged release is superseded");

std::string Service::pointerPath() const {
  if (!config_.CurrentPointerPath.empty()) return config_.CurrentPointerPath;
  return platform::PointerPathIn(config_.AppRoot);
}

Result<std::string> Service::DownloadAndStage(const Context& ctx, const manifest::Manifest& release) {
  if (config_.AppRoot.empty()) return Fail(platform::ErrAppRootRequired);
  const std::string downloads = platform::DownloadsDir(config_.UpdateRoot);
  const Result<ParsedURL> url = parseURL(release.URL);
  const std::string artifact = platform::ArtifactPath(config_.UpdateRoot, safeArtifactName(url));

  auto fail = [&](const Error& err) {
    setState(kStateError, err.text());
    return Fail(err);
  };

  // Checked again here, before anything is fetched or written: the release
  // may come from elsewhere than this service's own check.
  if (Error err = VerifyReleaseSignature(release, config_.TrustedKeys)) return fail(err);

  if (VerifyFile(artifact, release.Size, release.SHA256).ok()) {
    // An earlier run left the very same artifact: no request at all.
    setDownloadProgress(release.Size, release.Size);
  } else {
    setState(kStateDownloading, "");
    // Stored under `artifact`: DownloadsDir joined with the same name.
    Result<std::string> downloaded = DownloadArtifact(
        ctx, {.URL = url,
              .DestDir = downloads,
              .ExpectedSize = release.Size,
              .MaxBytes = config_.MaxArtifactBytes,
              .StallTimeout = config_.DownloadTimeout,
              .Client = config_.HTTPClient,
              .AllowFile = config_.AllowFileFixtures,
              .AllowedOrigins = config_.AllowedOrigins,
              .Progress = [this](int64_t written, int64_t total) { setDownloadProgress(written, total); }});
    if (!downloaded) return fail(downloaded.error());
  }

  setState(kStateVerifying, "");
  Result<std::string> installed;
  {
    // The install tree has one owner at a time: prune and a bootstrap wait
    // while the archive is unpacked and renamed into place.
    Result<LayoutLock> layout = LayoutLock::Acquire(pointerPath(), {config_.OnPointerLockFallback});
    if (!layout) return fail(layout.error());
    // Verified again even when it was just found valid: the file could have
    // changed in between, and staging must unpack exactly what was checked.
    if (Error err = VerifyFile(artifact, release.Size, release.SHA256)) return fail(err);
    installed = StageZip(config_.UpdateRoot, release.Version, artifact);
  }
  if (!installed) return fail(installed.error());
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
