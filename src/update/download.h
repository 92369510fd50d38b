// Downloading a release artifact: streamed to a ".partial" file beside its
// final name and renamed into place only when exactly the expected number of
// bytes arrived, under a stall watchdog instead of a total time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/http_client.h"

namespace kestrilo::update {

inline constexpr int64_t kMaxArtifactBytesDefault = 536870912;
inline constexpr Duration kDownloadStallDefault = std::chrono::seconds(30);

// "download destination is required", "expected size must be positive",
// "artifact exceeds max size".
extern const Error ErrDownloadDestinationRequired;
extern const Error ErrExpectedSizeNotPositive;
extern const Error ErrArtifactExceedsMaxSize;

// Receives (bytes written so far, expected size) on the downloading thread.
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

// Downloads `url` into `destDir` and returns the path of the complete file:
// destDir joined with safeArtifactName(url).
//
// Before touching the disk or the network: an empty destDir, an expected
// size <= 0 and a byte limit (536870912 when zero) below the expected size
// fail with the errors above, then the scheme policy (http, https, and file
// when `allowFile`) and the origin policy fail with theirs.
//
// Then destDir is created (0755, with parents); a leftover "<name>.partial"
// is deleted and an old "<name>" too (an error other than "does not exist"
// is returned); "<name>.partial" is created exclusively with mode 0600; the
// body is copied into it through a limit of maxBytes + 1 bytes, reporting
// (0, expectedSize) first and then (written, expectedSize) after each write;
// more than maxBytes gives ErrArtifactExceedsMaxSize, another count than
// expectedSize "artifact size mismatch: got %d want %d"; the file is flushed
// to stable storage, closed and renamed to "<name>" (keeping mode 0600).
// Every failure after the partial file was created deletes it, so on failure
// neither file exists.
//
// HTTP(S) sources: `client` (DefaultHTTPClient when null) under a context
// derived from `ctx`; a status outside 200..299 gives "artifact HTTP status
// %d". There is no total time limit: the download is cancelled when no data
// arrives for `stallTimeout` (30 s when zero), counted from the request until
// the response headers and then between reads that deliver data; that and a
// cancellation of `ctx` fail with the context's error ("context canceled").
// "file" sources read the local file named by the decoded path.
//
// Runs on the caller's thread plus one watchdog thread that it joins before
// returning. Memory use does not depend on the artifact's size. Concurrent
// downloads into the same file are the caller's to prevent.
Result<std::string> DownloadArtifact(const Context& ctx, const std::string& url, const std::string& destDir,
                                     int64_t expectedSize, int64_t maxBytes, Duration stallTimeout,
                                     std::shared_ptr<HTTPClient> client, bool allowFile,
                                     const std::vector<std::string>& allowedOrigins, const ProgressFunc& progress);

}  // namespace kestrilo::update
