// The steps of an artifact download, for the update service and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "worker/download.h"
#include "worker/http_client.h"
#include "worker/url_policy.h"

namespace kestrilo::worker {

// The least a response's body must bring: every `Window` at least `Bytes`,
// or all that is left of the body when that is less, so that a last stretch
// shorter than the floor is not refused for arriving whole. Bytes or Window
// of 0 or less: no floor.
struct SpeedFloor {
  int64_t Bytes = 0;
  Duration Window{};
};

// Cancels a download when no progress was reported for `timeout`, or when a
// window of its speed floor (StartFloor) brought fewer bytes than the floor.
// Armed at creation; each Progress re-arms it. Every re-arming and the stop
// raise the generation, which sends the timer back to wait; it acts only on
// the deadline of the latest arming, under the lock, so a timer that expires
// while a re-arm or a stop is under way does nothing. Once fired or stopped
// it stays stopped and never re-arms. The cancel action runs at most once,
// on the watchdog's thread, without the lock. Progress, StartFloor and Stop may be called from
// any thread; the destructor stops the watchdog and joins its thread
// (waiting for a cancel action under way).
class progressWatchdog {
 public:
  progressWatchdog(Duration timeout, CancelFunc cancel);
  ~progressWatchdog();
  progressWatchdog(const progressWatchdog&) = delete;
  progressWatchdog& operator=(const progressWatchdog&) = delete;

  // `bytes` arrived (0: a sign of life without data, such as the headers).
  void Progress(int64_t bytes = 0);
  // From now on, every `floor.Window` must bring `floor.Bytes` of a body
  // that has `body` bytes still to come (0 or less: not known, the whole
  // floor always). Counts the bytes of later Progress calls; re-arms.
  void StartFloor(SpeedFloor floor, int64_t body);
  void Stop();
  // True once the stall limit passed, or a window brought too little, and
  // the cancel action was started.
  bool Fired() const;
  // Why it fired when a window brought too little: "download too slow: N
  // bytes in the last W, fewer than F"; otherwise no error.
  Error TooSlow() const;

 private:
  void scheduleLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // At the end of a window of the floor: the error when it brought too
  // little, else the next window begins.
  Error endWindowLocked(TimePoint now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void run();

  const Duration timeout_;
  const CancelFunc cancel_;
  mutable Mutex mu_;
  CondVar cv_;
  TimePoint deadline_ GUARDED_BY(mu_);  // when the armed timer expires
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
  // The speed floor, once started: the bytes counted since, those counted
  // when the current window began, and when it ends.
  SpeedFloor floor_ GUARDED_BY(mu_);
  bool counting_ GUARDED_BY(mu_) = false;
  int64_t body_ GUARDED_BY(mu_) = 0;
  int64_t received_ GUARDED_BY(mu_) = 0;
  int64_t window_from_ GUARDED_BY(mu_) = 0;
  TimePoint window_end_ GUARDED_BY(mu_);
  Error too_slow_ GUARDED_BY(mu_);
  std::thread thread_;
};

// An artifact's byte source: the response body under the watchdog, or a
// local file. One reader.
class ArtifactReader {
 public:
  virtual ~ArtifactReader() = default;
  // Up to buffer.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // Releases the source (stopping its watchdog); later reads fail.
  virtual Error Close() = 0;
  // The response's status and header fields (HTTPResponse::Header); a local
  // file answers 200 and has none.
  virtual int StatusCode() const { return 200; }
  virtual std::optional<std::string> Header(std::string_view) const { return std::nullopt; }
  // Holds the rest of the body, `body` bytes still to come, to `floor`: a
  // window that brings too little fails the read under way or the next one
  // with the floor's error (progressWatchdog::TooSlow). A local file has
  // none.
  virtual void StartFloor(SpeedFloor, int64_t /*body*/) {}
};

// Sends a GET for an http(s) URL with `headers`, whose response headers must
// arrive within the stall limit, and returns the response whatever its
// status, its body under the watchdog.
Result<std::unique_ptr<ArtifactReader>> openArtifactResponse(const Context& ctx, const ParsedURL& url,
                                                             Duration stall_timeout, std::shared_ptr<HTTPClient> client,
                                                             const std::vector<HTTPHeader>& headers);

// Opens the source of an artifact URL that has passed the scheme policy:
// a "file" URL as a local file, otherwise a GET with `headers` only
// (openArtifactResponse) with a 2xx status ("artifact HTTP status %d").
Result<std::unique_ptr<ArtifactReader>> openArtifactReader(const Context& ctx, const ParsedURL& url,
                                                           Duration stall_timeout, std::shared_ptr<HTTPClient> client,
                                                           const std::vector<HTTPHeader>& headers);

}  // namespace kestrilo::worker
