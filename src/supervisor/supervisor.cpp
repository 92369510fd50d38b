#include "supervisor/supervisor.h"

#include "base/quote.h"
#include "manifest/manifest.h"
#include "platform/app_paths.h"

namespace kestrilo::supervisor {

const char kLauncherVersion[] = KESTRILO_LAUNCHER_VERSION;

const Error ErrNoLaunchedProcess = Error::New("no launched process is awaiting ready");
const Error ErrAppReadyVersionMismatch = Error::New("app-ready version mismatch");
const Error ErrAppReadyPIDMismatch = Error::New("app-ready pid mismatch");
const Error ErrHeartbeatVersionMismatch = Error::New("heartbeat version mismatch");
const Error ErrHeartbeatPIDMismatch = Error::New("heartbeat pid mismatch");
const Error ErrNoUpdateAvailable = Error::New("no update is available", ErrorCode::kRefused);
const Error ErrNoStagedUpdate = Error::New("no staged update", ErrorCode::kRefused);
const Error ErrAppDidNotExit = Error::New("current app did not exit before update restart");
const Error ErrAppStartUnderWay = Error::New("the app is already running or starting", ErrorCode::kRefused);
const Error ErrNoAnswer = Error::New("the launcher did not answer in time");

namespace {

// Only an exact zero counts as unset. A GoodGrace of -5 is kept as it is, while a ReadyTimeout of
// zero becomes 20 s.
void defaultDuration(Duration& d, Duration fallback) {
  if (d == Duration::zero()) d = fallback;
}

}  // namespace

Supervisor::Supervisor(const logging::Logger& logger, Config config, const Clock& clock)
    : logger_(logger),
      config_(std::move(config)),
      clock_(clock),
      loop_(clock, [this] { startLoop(); }),
      tasks_(Context::Background(), clock) {
  defaultDuration(config_.ReadyTimeout, kReadyTimeoutDefault);
  defaultDuration(config_.GoodGrace, kGoodGraceDefault);
  defaultDuration(config_.RestartSettle, kRestartSettleDefault);
  defaultDuration(config_.ActivationExitGrace, kActivationExitGraceDefault);
  defaultDuration(config_.ProbationTime, kProbationTimeDefault);
  if (config_.CurrentPointerPath.empty()) config_.CurrentPointerPath = platform::PointerPathIn(config_.AppRoot);
  if (!config_.ProcessLauncher) config_.ProcessLauncher = std::make_shared<osProcessLauncher>();
  if (!config_.UpdateService) {
    update::Config u;
    u.ManifestURL = config_.ManifestURL;
    u.Channel = config_.Channel;
    u.Platform = config_.Platform;
    if (!config_.AppRoot.empty()) {
      // A pointer that cannot be read only leaves the current version empty.
      if (auto pointer = update::ReadCurrentPointer(config_.CurrentPointerPath))
        u.CurrentVersion = pointer->CurrentVersion;
    }
    u.AppRoot = config_.AppRoot;
    u.UpdateRoot = config_.UpdateRoot;
    u.CurrentPointerPath = config_.CurrentPointerPath;
    u.AllowedOrigins = config_.AllowedUpdateOrigins;
    u.TrustedKeys = config_.TrustedReleaseKeys;
    u.OnPointerLockFallback = pointerOptions().OnLockFallback;
    u.StateDir = config_.StateDir;
    u.OnFailedReleaseSkipped = [&logger = logger_](const Error& warning) {
      logger.Warn("update check skips a release that failed here", logging::ErrorContext(warning));
    };
    u.OnRecordError = [&logger = logger_](const Error& warning) {
      logger.Warn("install record not kept", logging::ErrorContext(warning));
    };
    u.OnManifestRefused = [&logger = logger_](const Error& why) {
      logger.Warn("update check refused the release manifest", logging::ErrorContext(why));
    };
    u.OnDeltaFallback = [&logger = logger_](const manifest::Manifest& release, const std::string& from,
                                            const Error& why) {
      logger.Warn(
          "delta update failed; downloading the full archive",
          {{"version", json::Value(release.Version)}, {"from", json::Value(from)}, {"error", json::Value(why.text())}});
    };
    u.OnInstalled = [&logger = logger_](const manifest::Manifest& release, int64_t fetched,
                                        const std::string& delta_from) {
      logger.Info("update downloaded", {{"version", json::Value(release.Version)},
                                        {"fetchedBytes", json::Value(fetched)},
                                        {"delta", json::Value(!delta_from.empty())},
                                        {"deltaFrom", json::Value(delta_from)}});
    };
    // The worker's standard error never reaches the log as it is: each of
    // its lines is a line of ours that says it is the worker's, so nothing
    // it writes can pass for the launcher's own (a "rolled back", say).
    u.OnWorkerOutput = [&logger = logger_](const update::WorkerOutput& out) {
      if (out.Dropped > 0) {
        logger.Warn("update worker output dropped", {{"lines", json::Value(out.Dropped)}});
      } else if (out.Cut) {
        logger.Warn("update worker output", {{"line", json::Value(out.Line)}, {"cut", json::Value(true)}});
      } else {
        logger.Warn("update worker output", {{"line", json::Value(out.Line)}});
      }
    };
    config_.UpdateService = update::NewService(std::move(u), clock_);
  }
  update_ = config_.UpdateService;
  platform_ = update_->config().Platform;
  std::string channel = config_.Channel;
  if (!config_.ChannelFromEnvironment && !config_.AppRoot.empty()) {
    // What the app chose last, unless someone broke it by hand.
    if (auto pointer = update::ReadCurrentPointer(config_.CurrentPointerPath);
        pointer && !pointer->Channel.empty() && !manifest::ValidateChannelName(pointer->Channel)) {
      channel = pointer->Channel;
      update_->SetChannel(channel);
    }
  }
  {
    MutexLock lock(viewMu_);
    channel_ = channel;
  }
  state_.state = kStateIdle;
  publish();
}

void Supervisor::startLoop() {
  // The loop runs as long as the supervisor; a supervisor whose loop cannot
  // start answers every command with the status as it is.
  if (!tasks_.Go([this](const Context& ctx) {
        loop_.Run(ctx, [this] { publish(); });
        loopEnded_.Raise();
      })) {
    loopEnded_.Raise();
  }
}

Supervisor::~Supervisor() {
  // Ends the loop and every task's context (which kills the app processes
  // started with them) and joins the tasks before any field they use goes.
  tasks_.Cancel();
  // Cancel has to come first, or this could block on a task still waiting for its timer.
  tasks_.Wait();
}

std::shared_ptr<Supervisor> New(const logging::Logger& logger, Config config, const Clock& clock) {
  return std::make_shared<Supervisor>(logger, std::move(config), clock);
}

void Supervisor::setState(const std::string& state, const Error& failure) {
  state_.state = state;
  state_.lastError = failure.text();
  state_.lastErrorCode = failure ? std::string(ErrorCodeName(failure.code())) : std::string();
}

void Supervisor::setState(const std::string& state, const std::string& note) {
  state_.state = state;
  state_.lastError = note;
  state_.lastErrorCode.clear();
}

void Supervisor::publish() {
  MutexLock lock(viewMu_);
  view_ = state_;
}

Supervisor::Inspection Supervisor::Inspect() {
  return ask<Inspection>(kQuickCommandWait,
                         [this](const ReplyPtr<Inspection>& reply) {
                           (void)loop_.FireDue();
                           static constexpr const char* kPhases[] = {"idle",     "launching", "running",
                                                                     "stopping", "switching", "ending"};
                           Inspection out;
                           out.phase = kPhases[static_cast<int>(phase_)];
                           out.timers = loop_.Deadlines();
                           out.checkWaiters = checkWaiters_.size();
                           out.userCheckWaiters = userCheckWaiters_.size();
                           out.stageWaiters = stageWaiters_.size();
                           answer(reply, std::move(out));
                         })
      .value_or(Inspection{});
}

bool Supervisor::isWindows() const { return config_.OS == "windows"; }

ipc::Status Supervisor::Status() {
  View view;
  std::string channel;
  {
    MutexLock lock(viewMu_);
    view = view_;
    channel = channel_;
  }
  ipc::Status status;
  status.Platform = platform_;
  status.LauncherVersion = kLauncherVersion;
  status.State = view.state;
  status.LastError = view.lastError;
  status.LastErrorCode = view.lastErrorCode;
  status.CurrentVersion = view.expectedVersion;
  status.ManifestURL = update::ManifestURLFor(config_.ManifestURL, channel);
  status.Channel = channel;
  status.LastHeartbeatAt = view.lastHeartbeatAt;
  status.NotRespondingSince = view.notRespondingSince;
  status.StagingVersion = view.stagingVersion;
  status.LastCheckAt = view.lastCheckAt;
  status.LastCheckError = view.lastCheckError;
  update::Service::Progress progress = update_->DownloadProgress();
  status.DownloadBytes = progress.downloaded;
  status.DownloadTotal = progress.total;
  const update::Service::Snapshot update = update_->State();
  // The update service's own steps show while they run: a check, a
  // scheduled one too, and the verifying and unpacking after a download.
  if (update.state == update::kStateChecking &&
      (view.state == kStateIdle || view.state == kStateAvailable || view.state == kStateError)) {
    status.State = update::kStateChecking;
  } else if (update.state == update::kStateVerifying && view.state == kStateDownloading) {
    status.State = update::kStateVerifying;
  }
  if (update.pending) {
    status.LatestVersion = update.pending->Version;
    status.PublishedAt = update.pending->PublishedAt;
    status.ReleaseNotes = update.pending->ReleaseNotes;
    status.ReleaseNotesURL = update.pending->ReleaseNotesURL;
  }
  if (!config_.AppRoot.empty()) {
    if (auto pointer = update::ReadCurrentPointer(pointerPath())) {
      status.CurrentVersion = pointer->CurrentVersion;
      status.PendingVersion = pointer->PendingVersion;
      if (!pointer->PendingVersion.empty()) status.State = kStateStaged;
    }
  }
  // Only while bytes come in: a release whose archive was downloaded before
  // shows its counts at once, with no transfer to measure.
  if (status.State == kStateDownloading && update.state == kStateDownloading) {
    const DownloadMeter::Reading rate = meter_.Observe(view.download, view.downloadBegan, view.downloadStale,
                                                       {progress.downloaded, progress.total}, clock_.Now());
    status.DownloadBytesPerSecond = rate.bytesPerSecond;
    status.DownloadSecondsLeft = rate.secondsLeft;
  }
  if (!view.changedTo.empty() && view.changedTo == status.CurrentVersion) {
    status.UpdatedFrom = view.updatedFrom;
    status.RolledBackFrom = view.rolledBackFrom;
    status.RollbackReason = view.rollbackReason;
  }
  if (update.latest) {
    status.RolloutPercent = update.latest->RolloutPercent.value_or(0);
    status.RolloutHalted = update.latest->RolloutHalted();
    status.MinimumVersion = update.latest->MinimumVersion;
    status.UpdateRequired = !status.CurrentVersion.empty() && update.latest->Requires(status.CurrentVersion);
    status.RequiredReleaseFailed = status.UpdateRequired && update.requiredFailed;
  }
  return status;
}

Error Supervisor::SetChannel(const std::string& channel) {
  if (config_.ChannelFromEnvironment) {
    return Error::New("the update channel is set to " + QuoteShort(config_.Channel) +
                          " by KESTRILO_UPDATE_CHANNEL, which the app cannot change",
                      ErrorCode::kRefused);
  }
  if (Error err = manifest::ValidateChannelName(channel)) return Error::WithCode(ErrorCode::kRefused, err);
  MutexLock lock(channelMu_);
  if (!config_.AppRoot.empty()) {
    Error err = update::UpdateCurrentPointer(
        pointerPath(),
        [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
          if (!current) return Fail(current.error());
          if (current->Channel == channel) return std::nullopt;
          update::CurrentPointer next = *current;
          next.Channel = channel;
          next.UpdatedAt = clock_.WallNow();
          return next;
        },
        pointerOptions());
    if (err) return err;
  }
  update_->SetChannel(channel);
  std::string before;
  {
    MutexLock view_lock(viewMu_);
    before = std::exchange(channel_, channel);
  }
  if (before != channel) {
    logger_.Info("update channel changed", {{"channel", json::Value(channel)}, {"from", json::Value(before)}});
  }
  return {};
}

update::PointerUpdateOptions Supervisor::pointerOptions() const {
  const logging::Logger& logger = logger_;
  return {[&logger](const Error& warning) { logger.Warn("pointer lock unavailable", logging::ErrorContext(warning)); }};
}

}  // namespace kestrilo::supervisor
