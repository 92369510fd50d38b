// The update work done in the calling process: what the worker process runs
// for each request, and what tests of the update service's state use in
// place of a process.
#pragma once

#include <memory>

#include "update/worker.h"
#include "worker/http_client.h"

namespace kestrilo::worker {

// Check: FetchManifest with the request's URL, limits, channel, platform and
// origins, then VerifyReleaseSignature and VerifyManifestSignature against
// its trusted keys.
//
// Install: the two signatures first, before anything is fetched or
// written (the release may come from elsewhere than a check); an artifact
// already in the downloads directory that verifies is reused (progress
// (Size, Size), no request), else it is downloaded ("downloading", progress);
// then "verifying": under the layout lock of the pointer (LayoutLock), so
// that nobody removes the staging directory or the new version directory
// meanwhile, the artifact is verified again (it could have changed since)
// and unpacked with StageZip. The download runs without the lock.
//
// `client` serves every request (DefaultHTTPClient() when null).
std::shared_ptr<update::Worker> NewLocalWorker(std::shared_ptr<HTTPClient> client = nullptr);

}  // namespace kestrilo::worker
