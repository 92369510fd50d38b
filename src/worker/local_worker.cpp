#include "worker/local_worker.h"

#include "base/crash_point.h"
#include "base/files.h"
#include "base/quote.h"
#include "platform/app_paths.h"
#include "update/pointer.h"
#include "worker/delta.h"
#include "worker/download.h"
#include "worker/fetch.h"
#include "worker/signature.h"
#include "worker/stage_zip.h"
#include "worker/url_policy.h"
#include "worker/verify.h"
#include "worker/work_progress.h"

namespace kestrilo::worker {

namespace {

// A file to download as the manifest describes it.
struct Artifact {
  const std::string& url;
  int64_t size;
  const std::string& sha256;
};

class LocalWorker final : public update::Worker {
 public:
  explicit LocalWorker(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}

  Result<manifest::Manifest> Check(const Context& ctx, const update::CheckRequest& r) override {
    files::CrashPoint("fetch", r.ManifestURL);
    Result<manifest::Manifest> fetched = FetchManifest(ctx, r, client_);
    if (!fetched) return fetched;
    if (Error err = VerifyReleaseSignature(*fetched, r.TrustedKeys)) return Fail(err);
    if (Error err = VerifyManifestSignature(*fetched, r.TrustedKeys)) return Fail(err);
    return fetched;
  }

  Result<std::string> Install(const Context& ctx, const update::InstallRequest& request,
                              const update::InstallEvents& events) override {
    // The limits are decided here, once; what follows takes them as they are.
    const update::InstallRequest r = update::WithDefaults(request);
    const manifest::Manifest& release = r.Release;
    auto state = [&](const char* s) {
      if (events.OnState) events.OnState(s);
    };
    auto progress = [&](int64_t downloaded, int64_t total) {
      if (events.OnProgress) events.OnProgress(downloaded, total);
    };
    if (Error err = VerifyReleaseSignature(release, r.TrustedKeys)) return Fail(err);
    if (Error err = VerifyManifestSignature(release, r.TrustedKeys)) return Fail(err);

    const Result<ParsedURL> url = parseURL(release.URL);
    const std::string artifact = platform::ArtifactPath(r.UpdateRoot, safeArtifactName(url));
    const bool have_archive = VerifyFile(artifact, release.Size, release.SHA256).ok();
    // An archive at hand costs nothing to download; otherwise a delta from the
    // version in place is tried first, and whatever goes wrong with it, the
    // archive is the way that always works.
    const manifest::Delta* delta = have_archive ? nullptr : deltaFor(r);
    if (delta != nullptr) {
      if (events.OnDelta) events.OnDelta(delta->FromVersion);
      Result<std::string> staged = installDelta(ctx, r, *delta, artifact, events);
      if (staged || ctx.Err()) return staged;
      if (events.OnDeltaFallback) events.OnDeltaFallback(staged.error());
    }
    if (have_archive) {
      // An earlier run left the very same artifact: no request at all.
      progress(release.Size, release.Size);
    } else if (Error err = download(ctx, r, url, {release.URL, release.Size, release.SHA256}, events)) {
      return Fail(err);
    }

    state("verifying");
    // The install tree has one owner at a time: prune and a bootstrap wait
    // while the archive is unpacked and renamed into place.
    Result<update::LayoutLock> layout = takeLayout(r, events);
    if (!layout) return Fail(layout.error());
    // Verified again even when it was just found valid: the file could have
    // changed in between, and staging must unpack exactly what was checked.
    if (Error err = VerifyFile(artifact, release.Size, release.SHA256)) return Fail(err);
    return StageZip(r.UpdateRoot, release.Version, artifact);
  }

 private:
  // Downloads `file` (the archive or a delta, `url` as parseURL read its
  // URL) into the downloads directory, under its name there
  // (safeArtifactName), with the request's limits; says "downloading" first.
  Error download(const Context& ctx, const update::InstallRequest& r, const Result<ParsedURL>& url,
                 const Artifact& file, const update::InstallEvents& events) {
    if (events.OnState) events.OnState("downloading");
    files::CrashPoint("download", file.url);
    Result<std::string> downloaded = DownloadArtifact(ctx, {.URL = url,
                                                            .DestDir = platform::DownloadsDir(r.UpdateRoot),
                                                            .ExpectedSize = file.size,
                                                            .SHA256 = file.sha256,
                                                            .MaxBytes = r.MaxBytes,
                                                            .StallTimeout = Duration(r.StallTimeoutNanos),
                                                            .Client = client_,
                                                            .AllowFile = r.AllowFile,
                                                            .AllowedOrigins = r.AllowedOrigins,
                                                            .Progress = events.OnProgress,
                                                            .UserAgent = LauncherUserAgent(r.Release.Platform)});
    return downloaded ? Error() : downloaded.error();
  }

  // The layout lock for staging, waited for at most the request's bound.
  // The wait is no progress of the work (it falls silent meanwhile); the
  // taking is.
  static Result<update::LayoutLock> takeLayout(const update::InstallRequest& r, const update::InstallEvents& events) {
    Result<update::LayoutLock> layout = update::LayoutLock::Acquire(
        r.PointerPath, {.OnLockFallback = events.OnLockFallback, .LockWait = Duration(r.LockWaitNanos)});
    if (!layout) {
      const Error& err = layout.error();
      if (Is(err, files::ErrLockHeld)) {
        return Fail(
            Error::WithCode(ErrorCode::kDisk, Error::Wrap("layout locked by another process: " + err.text(), err)));
      }
      return Fail(Error::WithCode(ErrorCode::kDisk, err));
    }
    NoteWorkMoved();
    return layout;
  }

  // The release's delta from exactly the base version, if there is a base.
  static const manifest::Delta* deltaFor(const update::InstallRequest& r) {
    if (r.BaseVersion.empty() || r.BaseDir.empty()) return nullptr;
    for (const manifest::Delta& d : r.Release.Deltas) {
      if (d.FromVersion == r.BaseVersion) return &d;
    }
    return nullptr;
  }

  // The release built from `delta` and the base directory, staged as an
  // archive is: downloaded (or found whole in the downloads directory) under
  // the same limits, checked again under the layout lock, then applied.
  // StageDelta removes what a failed build leaves.
  Result<std::string> installDelta(const Context& ctx, const update::InstallRequest& r, const manifest::Delta& delta,
                                   const std::string& archive, const update::InstallEvents& events) {
    // The archive's signature says nothing of the deltas: they carry their own.
    if (Error err = VerifyDeltasSignature(r.Release, r.TrustedKeys)) return Fail(err);
    const Result<ParsedURL> url = parseURL(delta.URL);
    const std::string file = platform::ArtifactPath(r.UpdateRoot, safeArtifactName(url));
    // Sharing the archive's name, the delta would take its place on disk.
    if (file == archive) {
      return Fail(Error::New("delta " + QuoteShort(delta.URL) + " has the archive's file name", ErrorCode::kServer));
    }
    if (VerifyFile(file, delta.Size, delta.SHA256).ok()) {
      if (events.OnProgress) events.OnProgress(delta.Size, delta.Size);
    } else if (Error err = download(ctx, r, url, {delta.URL, delta.Size, delta.SHA256}, events)) {
      return Fail(err);
    }
    if (events.OnState) events.OnState("verifying");
    Result<update::LayoutLock> layout = takeLayout(r, events);
    if (!layout) return Fail(layout.error());
    if (Error err = VerifyFile(file, delta.Size, delta.SHA256)) return Fail(err);
    return StageDelta(r.UpdateRoot, r.Release.Version, file, r.BaseDir, {.MaxBytes = r.MaxBytes});
  }

  const std::shared_ptr<HTTPClient> client_;
};

}  // namespace

std::shared_ptr<update::Worker> NewLocalWorker(std::shared_ptr<HTTPClient> client) {
  return std::make_shared<LocalWorker>(std::move(client));
}

}  // namespace kestrilo::worker
