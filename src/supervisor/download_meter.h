// The rate of a running download and the time it has left, measured from the
// byte counts the status reads, on the launcher's clock.
#pragma once

#include <cstdint>
#include <deque>

#include "base/mutex.h"
#include "base/time.h"

namespace kestrilo::supervisor {

// How far back the rate looks: long enough to smooth a bursty transfer,
// short enough to follow a change of speed.
inline constexpr Duration kDownloadRateWindow = std::chrono::seconds(5);

// Takes the counts of one download at a time, from many threads at once.
// A download is known by its number (`download`, new for each one) and the
// instant it began; the counts the service still showed then (`stale`, the
// last download's) are not this one's and tell nothing. The first counts of
// its own are measured from its beginning, as bytes gained since then, so
// that the first reading has a rate (the bytes a resumed download had on disk
// count as gained then, until that beginning leaves the window); a download
// that began again (fewer
// bytes, another total: a delta that fell back to the archive) is measured
// from where it began again.
class DownloadMeter {
 public:
  struct Counts {
    int64_t bytes = 0;
    int64_t total = 0;
    bool operator==(const Counts&) const = default;
  };
  struct Reading {
    int64_t bytesPerSecond = 0;  // 0: unknown
    int64_t secondsLeft = 0;     // 0: unknown, or nothing left
  };

  Reading Observe(uint64_t download, TimePoint began, Counts stale, Counts now_counts, TimePoint now)
      LOCKS_EXCLUDED(mu_);

 private:
  struct Sample {
    TimePoint at;
    int64_t bytes = 0;
  };
  // The samples kept: a few seconds' worth, and at most this many.
  static constexpr size_t kMaxSamples = 64;

  Mutex mu_;
  uint64_t download_ GUARDED_BY(mu_) = 0;
  bool own_ GUARDED_BY(mu_) = false;  // the counts are this download's
  int64_t total_ GUARDED_BY(mu_) = 0;
  std::deque<Sample> samples_ GUARDED_BY(mu_);
};

}  // namespace kestrilo::supervisor
