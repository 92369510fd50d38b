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

// Cancels a download when no progress was reported for `timeout`. Armed at
// creation; each Progress re-arms it. Every re-arming and the stop raise the
// generation, and the timer acts only when the generation it was armed with
// is still current, so a timer that expires while a re-arm or a stop is under
// way does nothing. Once fired or stopped it stays stopped and never re-arms.
// The cancel action runs at most once, on the watchdog's thread, without the
// lock. Progress and Stop may be called from any thread; the destructor stops
// the watchdog and joins its thread (waiting for a cancel action under way).
class progressWatchdog {
 public:
  progressWatchdog(Duration timeout, CancelFunc cancel);
  ~progressWatchdog();
  progressWatchdog(const progressWatchdog&) = delete;
  progressWatchdog& operator=(const progressWatchdog&) = delete;

  void Progress();
  void Stop();
  // True once the stall limit passed and the cancel action was started.
  bool Fired() const;

 private:
  void scheduleLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void run();

  const Duration timeout_;
  const CancelFunc cancel_;
  mutable Mutex mu_;
  CondVar cv_;
  TimePoint deadline_ GUARDED_BY(mu_);  // when the armed timer expires
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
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
