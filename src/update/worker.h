// The update worker: where the update work that reads outside bytes runs.
// Fetching the manifest and checking its signature, downloading an artifact,
// verifying it and unpacking it parse whatever a server sends (TLS, HTTP,
// JSON, zip); the launcher, which stays beside the app for hours and protects
// it, does none of that itself. It starts a short-lived worker process for
// each check or install (NewProcessWorker), sends it one request and reads
// its events and its result, and the process ends. A worker that crashes,
// hangs or is killed fails that one operation; the next one starts a fresh
// process.
//
// Worker is what the update service calls. The process worker is the
// launcher's; the same work done in the calling process (worker/local_worker.h)
// is what the worker process runs, and what tests of the service's state use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "manifest/manifest.h"

namespace kestrilo::update {

inline constexpr Duration kManifestTimeoutDefault = std::chrono::seconds(5);
inline constexpr int64_t kMaxManifestBytesDefault = 262144;
inline constexpr int64_t kMaxArtifactBytesDefault = 536870912;
inline constexpr Duration kDownloadStallDefault = std::chrono::seconds(30);
// The speed floor of a download: at least 64 KiB in every 30 s (about
// 2 KiB/s, at which the largest release allowed takes under three days), or
// the rest of the file when less is left. Below it a server that sends a
// byte now and then, never silent for the stall limit, would hold an update
// for ever.
inline constexpr int64_t kDownloadFloorBytesDefault = 65536;
inline constexpr Duration kDownloadFloorWindowDefault = std::chrono::seconds(30);

// What a check asks: fetch the manifest, validate it for the channel and
// platform, check its signature. Durations travel as nanoseconds so that a
// request says exactly what the caller configured (0: the default; a negative
// value is used as it is).
struct CheckRequest {
  std::string ManifestURL{};
  std::string Channel{};
  std::string Platform{};
  int64_t TimeoutNanos = 0;  // the whole manifest request
  int64_t MaxBytes = 0;      // of the manifest's body
  std::vector<std::string> AllowedOrigins{};
  std::vector<std::string> TrustedKeys{};

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("manifestURL", &CheckRequest::ManifestURL), Field("channel", &CheckRequest::Channel),
        Field("platform", &CheckRequest::Platform), Field("timeoutNanos", &CheckRequest::TimeoutNanos),
        Field("maxBytes", &CheckRequest::MaxBytes), Field("allowedOrigins", &CheckRequest::AllowedOrigins),
        Field("trustedKeys", &CheckRequest::TrustedKeys));
  }
};

// What an install asks: bring `Release` to an unpacked version directory
// under UpdateRoot, the artifact downloaded into UpdateRoot's downloads
// directory (or an identical one found there reused), holding the layout
// lock of the pointer at PointerPath while it unpacks.
//
// BaseVersion and BaseDir name the installed version that the pointer
// launches and its directory. When the release lists a delta from exactly
// BaseVersion, the install downloads that delta instead of the archive and
// builds the version from BaseDir, which it only reads; any failure of the
// delta falls back to the archive. Empty: the archive only.
struct InstallRequest {
  manifest::Manifest Release{};
  std::string UpdateRoot{};
  std::string PointerPath{};
  std::string BaseVersion{};
  std::string BaseDir{};
  int64_t StallTimeoutNanos = 0;  // the download's stall limit
  int64_t MaxBytes = 0;           // of the artifact
  int64_t LockWaitNanos = 0;      // the longest wait for the layout lock held elsewhere
  bool AllowFile = false;         // accept "file" artifact URLs
  std::vector<std::string> AllowedOrigins{};
  std::vector<std::string> TrustedKeys{};

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("release", &InstallRequest::Release), Field("updateRoot", &InstallRequest::UpdateRoot),
        Field("pointerPath", &InstallRequest::PointerPath), Field("baseVersion", &InstallRequest::BaseVersion),
        Field("baseDir", &InstallRequest::BaseDir), Field("stallTimeoutNanos", &InstallRequest::StallTimeoutNanos),
        Field("maxBytes", &InstallRequest::MaxBytes), Field("lockWaitNanos", &InstallRequest::LockWaitNanos),
        Field("allowFile", &InstallRequest::AllowFile), Field("allowedOrigins", &InstallRequest::AllowedOrigins),
        Field("trustedKeys", &InstallRequest::TrustedKeys));
  }
};

// What an install tells while it runs, on the thread that called Install.
// Any of them may be empty.
struct InstallEvents {
  // "downloading" when the download begins, "verifying" when the artifact is
  // checked and unpacked. An artifact reused from the downloads directory
  // gives no "downloading".
  std::function<void(const std::string& state)> OnState{};
  // (bytes so far, artifact size): (0, size) first, or (bytes kept, size)
  // for a download that continues an interrupted one, and after each write;
  // once (size, size) for a reused artifact.
  std::function<void(int64_t downloaded, int64_t total)> OnProgress{};
  // The file system refused the pointer's lock file and the layout lock fell
  // back to the in-process lock.
  std::function<void(const Error& warning)> OnLockFallback{};
  // The install takes the release's delta from `from_version` (the request's
  // BaseVersion): the progress that follows counts the delta's bytes.
  std::function<void(const std::string& from_version)> OnDelta{};
  // The delta failed with `why` and the install goes on with the archive:
  // the progress that follows counts the archive's bytes. Never after the
  // install was cancelled.
  std::function<void(const Error& why)> OnDeltaFallback{};
};

// The request with every zero duration and size replaced by its default
// (kManifestTimeoutDefault, kMaxManifestBytesDefault; kDownloadStallDefault,
// kMaxArtifactBytesDefault, kLayoutLockWait). The worker applies it once, where a request
// comes in; what it calls with the result takes the values as they are.
CheckRequest WithDefaults(CheckRequest request);
InstallRequest WithDefaults(InstallRequest request);

class Worker {
 public:
  virtual ~Worker() = default;
  // The fetched, validated release whose signature (when TrustedKeys is not
  // empty) was checked, or the first failure.
  virtual Result<manifest::Manifest> Check(const Context& ctx, const CheckRequest& request) = 0;
  // The path of the installed version directory (VersionDir of UpdateRoot
  // and the release's version), or the first failure. A file that fails
  // verification stays in the downloads directory.
  virtual Result<std::string> Install(const Context& ctx, const InstallRequest& request,
                                      const InstallEvents& events) = 0;
};

// How long a worker process's work may go without moving before it is taken
// for hung. What moves it: a sign of life whose count grew (the worker sends
// one at most every second, and only when its work moved), a new progress
// count, a state it was not in, a delta's or a lock's event. Lines that say
// nothing new do not count, and more than kWorkerLinesWithoutProgress of
// them in a row are taken for a broken worker. An operation's own waits,
// whose ends the worker reports in its own words (a check's manifest timeout
// as its request sets it, an install's stall limit and its wait for the
// layout lock), get a quarter more than they may last when that is longer
// than the limit: with the defaults, an install may go 37.5 s without
// moving.
inline constexpr Duration kWorkerSilenceLimitDefault = std::chrono::seconds(30);
inline constexpr int64_t kWorkerLinesWithoutProgress = 1000;
// The most lines a second the launcher reads from a worker. A healthy one
// sends about a hundred at most (its progress, ten milliseconds apart); a
// worker that sends more waits on its writes, and a flood of lines costs
// the launcher what this many cost, whatever their number.
inline constexpr int64_t kWorkerLinesPerSecond = 2000;

// The longest a worker may take for a whole operation, however its work
// moves: a worker taken over by a server could report progress for ever.
// The base, the operation's own waits, and the time its bytes take at the
// slowest rate a download is allowed to keep (64 KiB in 30 s): for a check
// the manifest's ceiling, for an install the release's size and that of the
// delta it may try first (it may then fetch the archive). A 200 KB release
// gets about 7 minutes, a 100 MB one about 13 hours: a backstop against a
// worker that lies, far beyond what the download's own floor lets through.
// Killed at it, an install keeps what a killed worker always keeps: the
// partial download and its record, for the next attempt to continue.
inline constexpr Duration kWorkerLimitBaseDefault = std::chrono::minutes(5);
inline constexpr int64_t kWorkerFloorBytes = 64 * 1024;
inline constexpr Duration kWorkerFloorWindow = std::chrono::seconds(30);

// What a worker process writes on its standard error is never the
// launcher's own: it reaches the launcher through a pipe, one line at a
// time, at most kMaxWorkerOutputLineBytes of a line (the rest is dropped and
// the line marked Cut) and kMaxWorkerOutputLines lines per process; the lines
// after those are read and counted, and their number comes last, once, in
// Dropped (with Line empty). The pipe is read at most
// kWorkerOutputBytesPerSecond, so a flood costs the launcher little; a worker
// that writes faster waits for its writes.
inline constexpr size_t kMaxWorkerOutputLineBytes = 2048;
inline constexpr int64_t kMaxWorkerOutputLines = 200;
inline constexpr size_t kWorkerOutputBytesPerSecond = 256 * 1024;

struct WorkerOutput {
  std::string Line{};  // without its line feed
  bool Cut = false;
  int64_t Dropped = 0;
};

struct ProcessWorkerOptions {
  // The worker executable. Empty: "kestrilo-update-worker" beside the running
  // executable, resolved when the worker is made, before anything can replace
  // the running launcher's file.
  std::string Path{};
  Duration SilenceLimit{0};  // 0: kWorkerSilenceLimitDefault
  // Told of what the worker writes on its standard error (WorkerOutput), on
  // a thread of the operation's own that ends before the operation returns.
  // Null: the worker's standard error is the null device.
  std::function<void(const WorkerOutput& output)> OnOutput{};
  Duration LimitBase{0};     // 0: kWorkerLimitBaseDefault
};

// The worker that runs each operation in a fresh process of its own process
// group (update/worker_process.cpp). Its failures, in the words of lastError:
//   "update worker unavailable: <reason>"      it could not be started
//   "update worker killed by signal <n>"       it ended without its result
//   "update worker exited with status <n>"     the same, or after its result
//   "update worker sent nothing for <t> ms"    hung: killed with its group
//   "update worker made no progress for <t> ms"  the same, with lines that
//                                              said nothing new
//   "update worker ran longer than its limit of <t> ms"  past the overall
//                                              limit: killed with its group
//   "update worker sent an invalid reply: <reason>"  garbage, an unknown or
//                                              out-of-place event, a line over
//                                              the limit: killed with its group
// and the worker's own error text, unchanged, with the code its "failed"
// event carried (UPDATE_OTHER when it carried none or an unknown one), when
// the work failed. The launcher's own failures of the worker above have no
// code of their own: they read as UPDATE_OTHER, for an app can do nothing
// about them but try again. A
// cancelled or expired `ctx` kills the worker's process group and returns the
// context's error. Safe to use from several threads at once: each call has
// its own process.
std::shared_ptr<Worker> NewProcessWorker(ProcessWorkerOptions options = {});

}  // namespace kestrilo::update
