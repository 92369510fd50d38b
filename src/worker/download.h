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
#include "update/worker.h"
#include "worker/http_client.h"
#include "worker/url_policy.h"

namespace kestrilo::update {

// "download destination is required", "expected size must be positive",
// "artifact exceeds max size".
extern const Error ErrDownloadDestinationRequired;
extern const Error ErrExpectedSizeNotPositive;
extern const Error ErrArtifactExceedsMaxSize;

// Receives (bytes written so far, expected size) on the downloading thread.
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

// What to download and how. Fields left zero or empty take the default named
// beside them.
struct DownloadRequest {
  // The artifact's URL as parseURL read it. One that did not parse fails the
  // scheme policy with its parse error, after the checks of the sizes.
  Result<ParsedURL> URL{};
  std::string DestDir{};
  int64_t ExpectedSize = 0;
  int64_t MaxBytes = 0;                       // the byte limit; 0 stands for 536870912
  Duration StallTimeout{0};                   // 0 stands for 30 s
  std::shared_ptr<HTTPClient> Client{};       // null: DefaultHTTPClient()
  bool AllowFile = false;                     // whether "file" URLs pass the scheme policy
  std::vector<std::string> AllowedOrigins{};  // the origin policy; empty allows any
  ProgressFunc Progress{};                    // may be empty
};

// Downloads `req.URL` into `req.DestDir` and returns the path of the complete
// file: DestDir joined with safeArtifactName(URL).
//
// Before touching the disk or the network: an empty DestDir, an expected
// size <= 0 and a byte limit below the expected size fail with the errors
// above, then the scheme policy and the origin policy fail with theirs.
//
// Then DestDir is created (0755, with parents); a leftover "<name>.partial"
// is deleted and an old "<name>" too (an error other than "does not exist"
// is returned); "<name>.partial" is created exclusively with mode 0600; the
// body is copied into it through a limit of MaxBytes + 1 bytes, reporting
// (0, ExpectedSize) first and then (written, ExpectedSize) after each write;
// more than MaxBytes gives ErrArtifactExceedsMaxSize, another count than
// ExpectedSize "artifact size mismatch: got %d want %d"; the file is flushed
// to stable storage, closed and renamed to "<name>" (keeping mode 0600).
// Every failure after the partial file was created deletes it, so on failure
// neither file exists.
//
// HTTP(S) sources: the client under a context derived from `ctx`; a status
// outside 200..299 gives "artifact HTTP status %d". There is no total time
// limit: the download is cancelled when no data arrives for the stall limit,
// counted from the request until the response headers and then between reads
// that deliver data; that and a cancellation of `ctx` fail with the context's
// error ("context canceled"). "file" sources read the local file named by the
// decoded path.
//
// Runs on the caller's thread plus one watchdog thread that it joins before
// returning. Memory use does not depend on the artifact's size. Concurrent
// downloads into the same file are the caller's to prevent.
Result<std::string> DownloadArtifact(const Context& ctx, const DownloadRequest& req);

}  // namespace kestrilo::update
