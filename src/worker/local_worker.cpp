#include "worker/local_worker.h"

#include "base/crash_point.h"
#include "platform/app_paths.h"
#include "update/pointer.h"
#include "worker/download.h"
#include "worker/fetch.h"
#include "worker/signature.h"
#include "worker/stage_zip.h"
#include "worker/url_policy.h"
#include "worker/verify.h"

namespace kestrilo::update {

namespace {

class LocalWorker final : public Worker {
 public:
  explicit LocalWorker(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}

  Result<manifest::Manifest> Check(const Context& ctx, const CheckRequest& r) override {
    files::CrashPoint("fetch", r.ManifestURL);
    Result<manifest::Manifest> fetched =
        FetchManifest(ctx, r.ManifestURL, client_, Duration(r.TimeoutNanos), r.MaxBytes, r.Channel, r.Platform,
                      r.AllowedOrigins);
    if (!fetched) return fetched;
    if (Error err = VerifyReleaseSignature(*fetched, r.TrustedKeys)) return Fail(err);
    return fetched;
  }

  Result<std::string> Install(const Context& ctx, const InstallRequest& r, const InstallEvents& events) override {
    const manifest::Manifest& release = r.Release;
    auto state = [&](const char* s) {
      if (events.OnState) events.OnState(s);
    };
    auto progress = [&](int64_t downloaded, int64_t total) {
      if (events.OnProgress) events.OnProgress(downloaded, total);
    };
    if (Error err = VerifyReleaseSignature(release, r.TrustedKeys)) return Fail(err);

    const Result<ParsedURL> url = parseURL(release.URL);
    const std::string artifact = platform::ArtifactPath(r.UpdateRoot, safeArtifactName(url));
    if (VerifyFile(artifact, release.Size, release.SHA256).ok()) {
      // An earlier run left the very same artifact: no request at all.
      progress(release.Size, release.Size);
    } else {
      state("downloading");
      files::CrashPoint("download", release.URL);
      // Stored under `artifact`: DownloadsDir joined with the same name.
      Result<std::string> downloaded = DownloadArtifact(ctx, {.URL = url,
                                                              .DestDir = platform::DownloadsDir(r.UpdateRoot),
                                                              .ExpectedSize = release.Size,
                                                              .SHA256 = release.SHA256,
                                                              .MaxBytes = r.MaxBytes,
                                                              .StallTimeout = Duration(r.StallTimeoutNanos),
                                                              .Client = client_,
                                                              .AllowFile = r.AllowFile,
                                                              .AllowedOrigins = r.AllowedOrigins,
                                                              .Progress = progress});
      if (!downloaded) return Fail(downloaded.error());
    }

    state("verifying");
    // The install tree has one owner at a time: prune and a bootstrap wait
    // while the archive is unpacked and renamed into place.
    Result<LayoutLock> layout = LayoutLock::Acquire(r.PointerPath, {events.OnLockFallback});
    if (!layout) return Fail(layout.error());
    // Verified again even when it was just found valid: the file could have
    // changed in between, and staging must unpack exactly what was checked.
    if (Error err = VerifyFile(artifact, release.Size, release.SHA256)) return Fail(err);
    return StageZip(r.UpdateRoot, release.Version, artifact);
  }

 private:
  const std::shared_ptr<HTTPClient> client_;
};

}  // namespace

std::shared_ptr<Worker> NewLocalWorker(std::shared_ptr<HTTPClient> client) {
  return std::make_shared<LocalWorker>(std::move(client));
}

}  // namespace kestrilo::update
