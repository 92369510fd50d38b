// Downloading a release artifact: streamed to a ".partial" file beside its
// final name and renamed into place only when exactly the expected number of
// bytes arrived, under a stall watchdog and a speed floor instead of a
// total time limit. An interrupted download of an HTTP(S) artifact keeps its
// partial file with a record beside it (update/resume_record.h), and the
// next attempt for the same release asks only for the rest.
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

namespace kestrilo::worker {

// "download destination is required", "expected size must be positive",
// "artifact exceeds max size".
extern const Error ErrDownloadDestinationRequired;
extern const Error ErrExpectedSizeNotPositive;
extern const Error ErrArtifactExceedsMaxSize;

// Receives (bytes written so far, expected size) on the downloading thread.
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

// What to download and how. The limits are used as they are (a request
// built without them has the defaults); other fields left empty take the
// default named beside them.
struct DownloadRequest {
  // The artifact's URL as parseURL read it. One that did not parse fails the
  // scheme policy with its parse error, after the checks of the sizes.
  Result<ParsedURL> URL{};
  std::string DestDir{};
  int64_t ExpectedSize = 0;
  // The release's digest, hexadecimal. Not checked here (VerifyFile does
  // that); it names the release in the resume record. Empty or malformed:
  // nothing is kept for a later attempt.
  std::string SHA256{};
  int64_t MaxBytes = update::kMaxArtifactBytesDefault;    // the byte limit
  Duration StallTimeout = update::kDownloadStallDefault;  // the stall limit
  std::shared_ptr<HTTPClient> Client{};                   // null: DefaultHTTPClient()
  bool AllowFile = false;                                 // whether "file" URLs pass the scheme policy
  std::vector<std::string> AllowedOrigins{};              // the origin policy; empty allows any
  ProgressFunc Progress{};                                // may be empty
  // Sent as User-Agent with every request; empty: LauncherUserAgent("").
  std::string UserAgent{};
  // The speed floor: a window in which an HTTP(S) body brings fewer bytes
  // than this (or than the rest of the file, when less is left) fails the
  // download. 0 or less in either: no floor.
  int64_t FloorBytes = update::kDownloadFloorBytesDefault;
  Duration FloorWindow = update::kDownloadFloorWindowDefault;
};

// Downloads `req.URL` into `req.DestDir` and returns the path of the complete
// file: DestDir joined with safeArtifactName(URL).
//
// Before touching the disk or the network: an empty DestDir, an expected
// size <= 0 and a byte limit below the expected size fail with the errors
// above, then the scheme policy and the origin policy fail with theirs.
//
// Then DestDir is created (0755, with parents) and an old "<name>" is
// deleted (an error other than "does not exist" is returned). A leftover
// "<name>.partial" is taken up when its record "<name>.resume" names this
// release (below); otherwise both are deleted and "<name>.partial" is
// created exclusively with mode 0600. The body is copied into it until the
// whole file holds MaxBytes + 1 bytes at most, reporting (bytes in the file,
// ExpectedSize) first and after each write; a whole file of more than
// MaxBytes gives ErrArtifactExceedsMaxSize, of another size than ExpectedSize
// "artifact size mismatch: got %d want %d"; the record is deleted, and the
// file flushed to stable storage, closed and renamed to "<name>" (keeping
// mode 0600). A failure deletes the partial file and its record, except a
// failed read of an HTTP(S) body (a cut connection, a stall, a body below
// the speed floor, a cancellation) of a response worth keeping (below) after
// some of it arrived: that pair stays for the next attempt, unless its flush
// fails. So on failure "<name>" never exists.
//
// HTTP(S) sources: the client under a context derived from `ctx`; every
// request carries the User-Agent and no Accept-Encoding, so that the body is
// the file as stored, which its size, digest and ranges count. A status
// outside 200..299 gives "artifact HTTP status %d". There is no total time
// limit: the download is cancelled when no data arrives for the stall limit,
// counted from each request until its response headers and then between
// reads that deliver data; that and a cancellation of `ctx` fail with the
// context's error ("context canceled"). Nor may the body trickle: from the
// response taken on, each FloorWindow in turn must bring FloorBytes, or all
// that is left of the file when that is less, else the download is
// cancelled with "download too slow: N bytes in the last W, fewer than F"
// (W as "30 s" or "500 ms"; F the bytes that window needed). A window
// without a byte, no longer than the stall limit, is a stall. "file"
// sources read the local file named by the decoded path, and are never
// continued.
//
// Continuing: with no usable pair the request is a plain GET, exactly as for
// a first attempt. A 200 answer with a strong validator (a strong ETag, else
// a Last-Modified date) makes the pair worth keeping; without one, nothing is
// kept. Its partial is then flushed to stable storage whenever 8 MiB or 2 s
// went into it since the last flush, and after each flush the record (URL,
// ExpectedSize, SHA256, validator and the flushed length; 0600, written
// atomically but not flushed) is written anew; a pair that stays for the
// next attempt is flushed and recorded once more. So a power cut costs at
// most the bytes since the last flush, and a record lost or torn by one
// costs only the resume. A pair is used when its record has this URL, size
// and digest and ReadResumablePartial accepts it (a flushed length above 0,
// a partial that holds at least that many bytes, at most ExpectedSize and
// has no other hard link); the partial is cut to the flushed length, since
// what lies beyond it may be a hole of zeros, and the request carries
// "Range: bytes=<flushed>-" and "If-Range: <validator>". Any other pair is
// dropped, and a partial with another link is never written to: only its
// name in DestDir goes. A record that is dropped is removed durably (the
// directory flushed) before the bytes it offered are written over. A 206
// whose Content-Range is exactly "bytes <have>-<size-1>/<size>" (and whose
// validator, when it sends one, is the recorded one) is appended; a 200
// empties the partial and is taken whole; any other answer drops the pair
// and a plain GET follows, once. A partial whose flushed length is
// ExpectedSize is renamed without a request. Whatever was continued is
// checked as a whole by the caller's VerifyFile; the record is gone by then,
// so a file that fails it is fetched whole next time.
//
// Runs on the caller's thread plus one watchdog thread that it joins before
// returning. Memory use does not depend on the artifact's size. Concurrent
// downloads into the same file are the caller's to prevent.
Result<std::string> DownloadArtifact(const Context& ctx, const DownloadRequest& req);

}  // namespace kestrilo::worker
