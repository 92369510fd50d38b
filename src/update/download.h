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

// Downloads `url` into `dest_dir` and returns the path of the complete file:
// dest_dir joined with safeArtifactName(url).
//
// Before touching the disk or the network: an empty dest_dir, an expected
// size <= 0 and a byte limit (536870912 when zero) below the expected size
// fail with the errors above, then the scheme policy (http, https, and file
// when `allow_file`) and the origin policy fail with theirs.
//
// Then dest_dir is created (0755, with parents); a leftover "<name>.partial"
// is deleted and an old "<name>" too (an error other than "does not exist"
// is returned); "<name>.partial" is created exclusively with mode 0600; the
// body is copied into it through a limit of max_bytes + 1 bytes, reporting
// (0, expected_size) first and then (written, expected_size) after each write;
// more than max_bytes gives ErrArtifactExceedsMaxSize, another count than
// expected_size "artifact size mismatch: got %d want %d"; the file is flushed
// to stable storage, closed and renamed to "<name>" (keeping mode 0600).
// Every failure after the partial file was created deletes it, so on failure
// neither file exists.
//
// HTTP(S) sources: `client` (DefaultHTTPClient when null) under a context
// derived from `ctx`; a status outside 200..299 gives "artifact HTTP status
// %d". There is no total time limit: the download is cancelled when no data
// arrives for `stall_timeout` (30 s when zero), counted from the request until
// the response headers and then between reads that deliver data; that and a
// cancellation of `ctx` fail with the context's error ("context canceled").
// "file" sources read the local file named by the decoded path.
//
// Runs on the caller's thread plus one watchdog thread that it joins before
// returning. Memory use does not depend on the artifact's size. Concurrent
// downloads into the same file are the caller's to prevent.
Result<std::string> DownloadArtifact(const Context& ctx, const std::string& url, const std::string& dest_dir,
                                     int64_t expected_size, int64_t max_bytes, Duration stall_timeout,
                                     std::shared_ptr<HTTPClient> client, bool allow_file,
                                     const std::vector<std::string>& allowed_origins, const ProgressFunc& progress);

}  // namespace kestrilo::update
