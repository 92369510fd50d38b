/*
 * Estimates a download's speed and time left by keeping recent byte counts in a queue and dividing
 * the bytes gained since the oldest by the time elapsed.
 */
#include "supervisor/download_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrilo::supervisor {

DownloadMeter::Reading DownloadMeter::Observe(uint64_t download, TimePoint began, Counts stale, Counts now_counts,
                                              TimePoint now) {
  MutexLock lock(mu_);
  if (download != download_) {
    download_ = download;
    own_ = false;
    samples_.clear();
  }
  if (!own_) {
    // Until the counts differ from the stale ones nothing is latched, so the next call compares
    // again.
    if (now_counts == stale) return {};
    own_ = true;
    total_ = now_counts.total;
    samples_.push_back({began, 0});
  }
  if (now_counts.total != total_ || (!samples_.empty() && now_counts.bytes < samples_.back().bytes)) {
    total_ = now_counts.total;
    samples_.clear();
  }
  // A stalled download adds no sample, but now moves on, so its rate sinks instead of freezing.
  if (samples_.empty() || now_counts.bytes != samples_.back().bytes) samples_.push_back({now, now_counts.bytes});
  // The oldest sample kept is the last one at least a window old.
  while (samples_.size() > 2 && (samples_[1].at <= now - kDownloadRateWindow || samples_.size() > kMaxSamples)) {
    samples_.pop_front();
  }
  const Sample& from = samples_.front();
  const double seconds = std::chrono::duration<double>(now - from.at).count();
  const int64_t gained = now_counts.bytes - from.bytes;
  if (seconds <= 0 || gained <= 0) return {};
  Reading reading;
  const double rate = static_cast<double>(gained) / seconds;
  // At least 1, since 0 means unknown.
  reading.bytesPerSecond = std::max<int64_t>(1, static_cast<int64_t>(rate));
  const int64_t left = now_counts.total - now_counts.bytes;
  // Divides by the unclamped rate and rounds up: 1000 bytes left at 300 a second give 4.
  if (left > 0) reading.secondsLeft = static_cast<int64_t>(std::ceil(static_cast<double>(left) / rate));
  return reading;
}

}  // namespace kestrilo::supervisor
