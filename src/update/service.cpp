/*
 * Runs manifest checks and keeps what they learn: the state word, the pending release and the time
 * of the next check. A check claims the single running slot, has the worker fetch the manifest,
 * moves the schedule on, refuses a replayed or expired manifest, and then decides under the lock
 * whether the release is offered. The configuration is constant and read without the lock; what
 * changes is guarded by mu_, which is let go for the fetch, the record files and the owner's
 * callbacks.
 */
#include "update/service.h"

#include <algorithm>

#include "base/quote.h"
#include "platform/app_paths.h"
#include "update/install_record.h"

namespace kestrilo::update {

const Error ErrUpdateCheckInProgress = Error::New("update check already in progress", ErrorCode::kRefused);

namespace {

// Zero stands for "not set", so a jitter of exactly zero can't be configured: it becomes 15
// minutes. With both defaults a check falls due 4 h - 15 min = 3 h 45 min after the last fetch.
Config WithDefaults(Config c) {
  if (c.Channel.empty()) c.Channel = kChannelDefault;
  if (c.Platform.empty()) c.Platform = kPlatformDefault;
  if (c.UpdateRoot.empty()) c.UpdateRoot = c.AppRoot;
  if (c.CurrentPointerPath.empty() && !c.AppRoot.empty()) c.CurrentPointerPath = platform::PointerPathIn(c.AppRoot);
  if (c.ManifestTimeout == Duration::zero()) c.ManifestTimeout = kManifestTimeoutDefault;
  if (c.DownloadTimeout == Duration::zero()) c.DownloadTimeout = kDownloadStallDefault;
  if (c.MaxManifestBytes == 0) c.MaxManifestBytes = kMaxManifestBytesDefault;
  if (c.MaxArtifactBytes == 0) c.MaxArtifactBytes = kMaxArtifactBytesDefault;
  if (c.CheckInterval == Duration::zero()) c.CheckInterval = kCheckIntervalDefault;
  if (c.Jitter == Duration::zero()) c.Jitter = kCheckJitterDefault;
  return c;
}

// A worker given in the configuration wins, and the path, silence limit and output callback are
// then not used here.
std::shared_ptr<Worker> workerFor(const Config& c) {
  if (c.Worker) return c.Worker;
  return NewProcessWorker({.Path = c.WorkerPath, .SilenceLimit = c.WorkerSilenceLimit, .OnOutput = c.OnWorkerOutput});
}

}  // namespace

// Members are initialised in the order the class declares them, so config_ has to stay declared
// before worker_, currentVersion_ and channel_. They read config_ because the parameter has been
// moved from by then.
Service::Service(Config config, const Clock& clock)
    : clock_(clock),
      config_(WithDefaults(std::move(config))),
      worker_(workerFor(config_)),
      currentVersion_(config_.CurrentVersion),
      channel_(config_.Channel) {}

std::shared_ptr<Service> NewService(Config config, const Clock& clock) {
  return std::make_shared<Service>(std::move(config), clock);
}

Config Service::config() const {
  Config config = config_;
  MutexLock lock(mu_);
  config.CurrentVersion = currentVersion_;
  config.Channel = channel_;
  return config;
}

// A check that has already copied the channel finishes with the old one, and the schedule does not
// move.
void Service::SetChannel(const std::string& channel) {
  MutexLock lock(mu_);
  channel_ = channel.empty() ? std::string(kChannelDefault) : channel;
}

// Copies the text between placeholders and puts the channel in their place. For
// "a/{channel}/m.json" and "beta" the first is found at 2, so "a/" and "beta" are appended and the
// search goes on at 2 + 9 = 11; nothing more is found and "/m.json" ends the result. The channel's
// own text is not searched again.
std::string ManifestURLFor(std::string_view url, std::string_view channel) {
  static constexpr std::string_view kPlaceholder = "{channel}";
  std::string out;
  for (size_t at = 0;;) {
    const size_t found = url.find(kPlaceholder, at);
    out += url.substr(at, found - at);
    if (found == std::string_view::npos) return out;
    out += channel;
    at = found + kPlaceholder.size();
  }
}

Service::Snapshot Service::State() const {
  MutexLock lock(mu_);
  // Worked out anew for each snapshot, so a new current version changes the answer without another
  // check.
  const bool required_failed = latest_ && skippedFailed_ && latest_->Requires(currentVersion_);
  return Snapshot{state_, lastError_, pending_, latest_, skippedFailed_, required_failed};
}

Service::Progress Service::DownloadProgress() const {
  MutexLock lock(mu_);
  return Progress{downloaded_, downloadTotal_};
}

void Service::SetCurrentVersion(const std::string& version) {
  MutexLock lock(mu_);
  currentVersion_ = version;
  // A pending release equal to the new version goes too, or the version just installed would still
  // be offered.
  if (pending_ && !manifest::IsUpdateAvailable(pending_->Version, version)) {
    pending_.reset();
    state_ = kStateIdle;
    lastError_.clear();
  }
}

Result<std::shared_ptr<const manifest::Manifest>> Service::Check(const Context& ctx) {
  return runCheck(ctx, false, false);
}

Result<std::shared_ptr<const manifest::Manifest>> Service::CheckForUpdate(const Context& ctx) {
  return runCheck(ctx, false, false);
}

Result<std::shared_ptr<const manifest::Manifest>> Service::ManualCheck(const Context& ctx) {
  return runCheck(ctx, true, true);
}

std::vector<std::string> ParseTrustedKeys(std::string_view setting) {
  // Split by hand: a string stream would set up the C++ locale machinery on
  // every start for this one call.
  auto separator = [](char c) { return c == ',' || c == ';' || c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> keys;
  for (size_t i = 0; i < setting.size();) {
    if (separator(setting[i])) {
      ++i;
      continue;
    }
    // setting[i] is no separator here, so the key has at least one character and the loop moves
    // on. "a, b;;c" gives a, b and c.
    size_t end = i;
    while (end < setting.size() && !separator(setting[end])) ++end;
    keys.emplace_back(setting.substr(i, end - i));
    i = end;
  }
  return keys;
}

bool Service::ShouldCheck(TimePoint continuous_now) const {
  MutexLock lock(mu_);
  if (!lastChecked_) return true;
  // Due from the very instant of nextCheck_ on, the same test as in beginCheck. A check already
  // running is not considered, so a check that is due can still be refused.
  return !(continuous_now < nextCheck_);
}

std::optional<TimePoint> Service::NextCheck() const {
  MutexLock lock(mu_);
  if (!lastChecked_) return std::nullopt;
  return nextCheck_;
}

Result<std::shared_ptr<const manifest::Manifest>> Service::AskedCheck(const Context& ctx) {
  return runCheck(ctx, true, false);
}

Result<std::shared_ptr<const manifest::Manifest>> Service::runCheck(const Context& ctx, bool now, bool everyone) {
  if (!beginCheck(now)) return Fail(ErrUpdateCheckInProgress);
  // Frees the running slot on every return below. It is set up only after beginCheck succeeded, so
  // that a refused call doesn't free the slot of the check that is running.
  struct End {
    Service* s;
    ~End() { s->endCheck(); }
  } end{this};

  if (config_.ManifestURL.empty()) {
    // Without a manifest there is nothing to schedule: the next check stays due.
    setState(kStateIdle, "");
    return nullptr;
  }
  setState(kStateChecking, "");
  std::string channel;
  {
    MutexLock lock(mu_);
    // Copied once, so that the URL and the channel expected in the manifest agree even when
    // SetChannel is called during the fetch.
    channel = channel_;
  }
  Result<manifest::Manifest> fetched = worker_->Check(ctx, {.ManifestURL = ManifestURLFor(config_.ManifestURL, channel),
                                                            .Channel = channel,
                                                            .Platform = config_.Platform,
                                                            .TimeoutNanos = config_.ManifestTimeout.count(),
                                                            .MaxBytes = config_.MaxManifestBytes,
                                                            .AllowedOrigins = config_.AllowedOrigins,
                                                            .TrustedKeys = config_.TrustedKeys});
  // A failure moves the schedule on too, by the retry's backoff.
  markChecked(clock_.ContinuousNow(), fetched.has_value());
  if (!fetched) {
    setState(kStateError, fetched.error().text());
    return Fail(fetched.error());
  }
  auto release = std::make_shared<const manifest::Manifest>(std::move(*fetched));
  // This comes before latest_ is set, so a refused manifest does not show up in a snapshot. The
  // fetch itself has already counted as a success, so the next check follows the regular schedule
  // and not the retry's backoff.
  if (Error refused = refuseStale(*release)) {
    // The pending release, if any, stays: it was offered before and is
    // no older than what this refusal protects.
    setState(kStateError, refused.text());
    if (config_.OnManifestRefused) config_.OnManifestRefused(refused);
    return Fail(refused);
  }

  // The record and the bucket are read before the decision, which is taken
  // in one hold with the version it compares against.
  std::optional<FailedRelease> failed;
  if (Result<ReleaseRecord> record = ReadReleaseRecord(config_.StateDir); !record) {
    if (config_.OnRecordError) config_.OnRecordError(record.error());
  } else if (const FailedRelease* f = FindFailed(*record, *release)) {
    // Copied out because the record lives only as long as this if statement. When the record can't
    // be read, failed stays empty and the check goes on as if nothing had failed here.
    failed = *f;
  }
  // The bucket is read or drawn only when the share can hold someone back. The 0 used otherwise is
  // not looked at, since the decision tests rollout first.
  const bool rollout = !everyone && release->RolloutShare() < kRolloutBuckets;
  const int64_t bucket = rollout ? rolloutBucket() : 0;

  enum class Outcome { kOffered, kNotNewer, kFailedHere, kHalted, kHeldBack };
  Outcome outcome = Outcome::kNotNewer;
  {
    MutexLock lock(mu_);
    lastError_.clear();
    latest_ = release;
    // Cleared together with the new latest_, because the refusal has to belong to that release.
    skippedFailed_ = {};
    // The order of these tests matters. The halt comes before the minimum version: an install at
    // 1.0.0 with a minimum of 1.1.0 passes the bucket test whatever its bucket, but still gets
    // nothing from a halted release.
    if (!manifest::IsUpdateAvailable(release->Version, currentVersion_)) {
      outcome = Outcome::kNotNewer;
    } else if (failed) {
      outcome = Outcome::kFailedHere;
      skippedFailed_ = FailedReleaseError(*failed);
    } else if (release->RolloutHalted()) {
      // An emergency brake: no one gets the release, whoever asks and
      // however old the install.
      outcome = Outcome::kHalted;
    } else if (rollout && !release->Requires(currentVersion_) && !InRollout(*release, bucket)) {
      outcome = Outcome::kHeldBack;
    } else {
      outcome = Outcome::kOffered;
    }
    if (outcome == Outcome::kOffered) {
      pending_ = release;
      state_ = kStateAvailable;
      return release;
    }
    // A release that was offered earlier is withdrawn as well, for example when its rollout has
    // been halted since.
    pending_.reset();
    state_ = kStateIdle;
  }
  // Called after the lock is released, so the owner may ask for State() from here. The running
  // slot is still taken, so a check started from the callback is refused.
  if (outcome == Outcome::kFailedHere && config_.OnFailedReleaseSkipped) {
    config_.OnFailedReleaseSkipped(FailedReleaseError(*failed));
  }
  return nullptr;
}

// Works in a fixed order: find the newest signed release seen, refuse an older one, refuse an
// expired one, and only then raise the floor. A manifest that is refused therefore leaves the
// floor where it was.
Error Service::refuseStale(const manifest::Manifest& release) {
  const bool signed_releases = !config_.TrustedKeys.empty();
  std::optional<NewestRelease> newest;
  if (signed_releases) {
    if (Result<std::optional<NewestRelease>> kept = ReadNewestRelease(config_.StateDir); !kept) {
      if (config_.OnRecordError) config_.OnRecordError(kept.error());
    } else {
      newest = std::move(*kept);
    }
    MutexLock lock(mu_);
    // Whichever is newer: the file may be gone, or this service may not
    // have written it (no StateDir).
    if (newest_ && (!newest || IsNewerThan(*newest_, *newest))) newest = newest_;
  }
  if (newest) {
    if (Error err = RefuseRollback(release, *newest)) return err;
  }
  const Time now = clock_.WallNow();
  // The instant of expiry already counts as expired, and a zero time means no expiry. This applies
  // with or without trusted keys.
  if (!release.ExpiresAt.IsZero() && !(now < release.ExpiresAt)) {
    return Error::New("release manifest of " + QuoteShort(release.Version) + " expired at " +
                          release.ExpiresAt.UTC().Format() + " (the time here is " + now.UTC().FormatSeconds() + ")",
                      ErrorCode::kServer);
  }
  if (signed_releases && (!newest || IsNewerThan(release, *newest))) {
    const NewestRelease seen = NewestOf(release, now);
    // Kept before the release can be offered: a replay after a crash meets
    // the same floor.
    if (Error err = KeepNewestRelease(config_.StateDir, seen); err && config_.OnRecordError) {
      config_.OnRecordError(err);
    }
    MutexLock lock(mu_);
    // Set even when the file could not be written, so the floor holds for the life of this
    // service.
    newest_ = seen;
  }
  return {};
}

int64_t Service::rolloutBucket() {
  {
    MutexLock lock(mu_);
    if (bucket_) return *bucket_;
  }
  DrawnBucket drawn = LoadOrDrawRolloutBucket(config_.StateDir);
  // The drawn bucket is used even when it could not be kept; the owner is only told.
  if (drawn.keepError && config_.OnRecordError) config_.OnRecordError(drawn.keepError);
  MutexLock lock(mu_);
  // Checks run one at a time, so nothing can have drawn meanwhile; were it
  // otherwise, the first bucket kept would still be the one used.
  if (!bucket_) bucket_ = drawn.bucket;
  return *bucket_;
}

// The test and the claim share one hold of the lock, so two threads can't both start a check.
// force skips the schedule, but not a check that is running.
bool Service::beginCheck(bool force) {
  MutexLock lock(mu_);
  if (checking_) return false;
  if (!force && lastChecked_ && clock_.ContinuousNow() < nextCheck_) return false;
  checking_ = true;
  return true;
}

void Service::endCheck() {
  MutexLock lock(mu_);
  checking_ = false;
}

// The time passed in is read after the fetch returns, so a slow fetch doesn't shorten the gap.
// With the defaults, failures in a row wait 5, 10, 20, 40, 80 and 160 minutes; the seventh would
// wait 320 and is cut to the regular 225.
void Service::markChecked(TimePoint continuous_now, bool fetched) {
  MutexLock lock(mu_);
  const Duration regular = config_.CheckInterval - config_.Jitter;
  Duration gap = regular;
  if (fetched) {
    failedChecks_ = 0;
  } else {
    ++failedChecks_;
    Duration retry = kCheckRetryFirst;
    // Stopping at the regular gap also keeps a long row of failures from overflowing the duration.
    for (int i = 1; i < failedChecks_ && retry < regular; ++i) retry *= 2;
    gap = std::min(retry, regular);
  }
  lastChecked_ = continuous_now;
  nextCheck_ = DeadlineAfter(continuous_now, gap);
}

// Both change in one hold, so a snapshot doesn't pair a new state with an old error; an empty text
// clears the last one. The type is written update::State because State alone names the method
// inside the class.
void Service::setState(const update::State& state, const std::string& last_error) {
  MutexLock lock(mu_);
  state_ = state;
  lastError_ = last_error;
}

// Set as a pair, so that a reader doesn't see one report's count with another's total.
void Service::setDownloadProgress(int64_t downloaded, int64_t total) {
  MutexLock lock(mu_);
  downloaded_ = downloaded;
  downloadTotal_ = total;
}

}  // namespace kestrilo::update
