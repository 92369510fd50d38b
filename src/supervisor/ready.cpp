// The ready handshake, heartbeats, stopping the app and the one rollback.
#include "manifest/manifest.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

namespace {
const Error ErrAppDidNotExitAfterTimeout = Error::New("app did not exit after app-ready timeout");
constexpr const char* kReadyTimeoutReason = "app-ready timeout";
constexpr const char* kHeartbeatsMissedReason = "missed three heartbeats after ready";
constexpr Duration kHeartbeatSlack = std::chrono::seconds(1);
}  // namespace

Error Supervisor::NotifyAppReady(const ipc::AppReadyEvent& event) {
  // The path check needs nothing of the loop's; its verdict is used in turn.
  const Error path_err =
      event.AppPath.empty() ? Error() : platform::ValidateInsideAppRoot(config_.AppRoot, event.AppPath);
  std::optional<Error> r = ask<Error>(kQuickCommandWait, [this, event, path_err](const ReplyPtr<Error>& reply) {
    acceptReady(event, path_err, reply);
  });
  return r ? *r : ErrNoAnswer;
}

void Supervisor::acceptReady(const ipc::AppReadyEvent& event, const Error& path_err, const ReplyPtr<Error>& reply) {
  // A launch being stopped, or given up, takes no report: it is not the app
  // the launcher goes on with.
  if (!current_ || (phase_ != Phase::kLaunching && phase_ != Phase::kRunning)) {
    answer(reply, ErrNoLaunchedProcess);
    return;
  }
  Launch& launch = *current_;
  if (!launch.process) {
    // A fast app reports before the start of its process has come back to
    // the loop: the report waits for it rather than leave the app to its
    // ready timeout.
    launch.early.emplace_back(event, reply);
    return;
  }
  if (event.Version != state_.expectedVersion) return answer(reply, ErrAppReadyVersionMismatch);
  if (event.PID != 0 && event.PID != launch.process->PID()) return answer(reply, ErrAppReadyPIDMismatch);
  if (path_err) return answer(reply, path_err);
  state_.lastHeartbeatAt = clock_.WallNow();
  state_.notRespondingSince = Time();
  armHeartbeatWatch(launch);
  if (!launch.ready) {
    launch.ready = true;
    phase_ = Phase::kRunning;
    launch.heartbeatInterval = std::chrono::milliseconds(event.HeartbeatIntervalMs);
    armHeartbeatWatch(launch);
    if (launch.readyFactor > 1) {
      // Its second chance came up: a later slow start has one of its own.
      (void)tasks_.Go([this, version = launch.version](const Context&) { update_->ForgetMissedReady(version); });
    }
    loop_.Disarm(launch.readyTimer);
    std::shared_ptr<const manifest::Manifest> available = update_->State().pending;
    const bool newer = available && manifest::IsUpdateAvailable(available->Version, launch.version);
    // A failed update check stays visible: the app would otherwise say "up
    // to date" until the next check, hours later. A download that runs
    // keeps its state.
    if (staging_) {
    } else if (checkError_) {
      setState(kStateError, checkError_);
    } else {
      setState(newer ? kStateAvailable : kStateIdle, "");
    }
    readyRetryDepth_ = 0;
    activationRetryUntil_.reset();
    // A version on probation starts serving it (again) now.
    if (probation_ && probation_->version == launch.version && !probation_->since) {
      probation_->since = clock_.Now();
      const Duration left = config_.ProbationTime - probation_->served;
      const std::string version = launch.version;
      probation_->timer = loop_.Arm(EventLoop::Kind::kAwake, left, [this, version] {
        if (probation_) probation_->timer = 0;
        if (current_ && current_->version == version && phase_ == Phase::kRunning) probationPassed();
      });
    }
    // A fallback that came up is a rollback target again for the next
    // update switched in.
    readySinceRollback_ = true;
    const uint64_t seq = launch.seq;
    const std::string version = launch.version;
    loop_.Arm(EventLoop::Kind::kAwake, config_.GoodGrace, [this, seq, version] {
      // Only a version that kept running through the grace has proved itself.
      if (!current_ || current_->seq != seq || phase_ != Phase::kRunning) return;
      (void)tasks_.Go([this, version](const Context&) {
        Result<bool> marked = markLastKnownGood(version);
        if (!marked) {
          logger_.Warn("last known good update failed", ErrorContext(marked.error()));
        } else if (*marked) {
          // A version has proved itself since the last rollback: the next
          // bad update may be rolled back too.
          (void)loop_.Post([this] { rollbackSpent_ = false; });
        }
      });
    });
  }
  answer(reply, Error());
}

Error Supervisor::Heartbeat(const ipc::HeartbeatEvent& event) {
  std::optional<Error> r = ask<Error>(kQuickCommandWait, [this, event](const ReplyPtr<Error>& reply) {
    const std::string& expected = state_.expectedVersion;
    if (!event.Version.empty() && !expected.empty() && event.Version != expected) {
      return answer(reply, ErrHeartbeatVersionMismatch);
    }
    if (current_ && current_->process && event.PID != 0 && event.PID != current_->process->PID()) {
      return answer(reply, ErrHeartbeatPIDMismatch);
    }
    state_.lastHeartbeatAt = event.At.IsZero() ? clock_.WallNow() : event.At;
    if (current_ && current_->ready) {
      state_.notRespondingSince = Time();
      armHeartbeatWatch(*current_);
    }
    answer(reply, Error());
  });
  return r ? *r : ErrNoAnswer;
}

void Supervisor::onReadyTimeout(uint64_t seq) {
  if (!current_ || current_->seq != seq) return;
  current_->readyTimer = 0;
  if (phase_ != Phase::kLaunching || current_->ready || !current_->process) return;
  // A hung app may ignore SIGTERM: it must be gone before the fallback
  // starts on the same files. With the rollback spent, it is stopped all
  // the same and nothing follows.
  StopFor stop_for = StopFor::kRollback;
  current_->stopReason = kReadyTimeoutReason;
  if (rollbackSpent_) {
    stop_for = StopFor::kNothing;
    setState(kStateError, Error::New(kReadyTimeoutReason));
  }
  Error err;
  (void)stopApp(current_->ctx, stop_for, /*ignore_kill_errors=*/true, err);
}

bool Supervisor::stopApp(const Context& ctx, StopFor stop_for, bool ignore_kill_errors, Error& err) {
  Launch& launch = *current_;
  loop_.Disarm(launch.readyTimer);
  launch.stopFor = stop_for;
  launch.stopCtx = ctx;
  launch.ignoreKillErrors = ignore_kill_errors;
  launch.forceKilled = false;
  phase_ = Phase::kStopping;
  // A process already reaped has exited: its exit event is on its way.
  Error sent = launch.process->Kill();
  if (sent && !Is(sent, ErrProcessDone) && !ignore_kill_errors) {
    err = sent;
    stopFailed(launch, sent);
    return false;
  }
  const uint64_t seq = launch.seq;
  launch.stopTimer = loop_.Arm(EventLoop::Kind::kAwake, kStopWait, [this, seq] { onStopTimer(seq); });
  return true;
}

void Supervisor::onStopTimer(uint64_t seq) {
  if (!current_ || current_->seq != seq || phase_ != Phase::kStopping) return;
  Launch& launch = *current_;
  launch.stopTimer = 0;
  if (!launch.forceKilled) {
    launch.forceKilled = true;
    Error sent = launch.process->ForceKill();
    if (sent && !Is(sent, ErrProcessDone) && !launch.ignoreKillErrors) {
      stopFailed(launch, sent);
      return;
    }
    launch.stopTimer = loop_.Arm(EventLoop::Kind::kAwake, kStopWait, [this, seq] { onStopTimer(seq); });
    return;
  }
  stopFailed(launch, launch.stopFor == StopFor::kSwitch ? ErrAppDidNotExit : ErrAppDidNotExitAfterTimeout);
}

void Supervisor::stopFailed(Launch& launch, const Error& err) {
  // The app is out of the launcher's hands: its exit, whenever it comes,
  // asks for nothing more.
  launch.stopFor = StopFor::kNothing;
  if (Error ended = launch.stopCtx.Err()) {
    setState(kStateError, ended);
  } else {
    setState(kStateError, err);
  }
  auto waiters = std::move(launch.switchWaiters);
  launch.switchWaiters.clear();
  for (StartWaiter& w : waiters) w(Fail(err));
}

void Supervisor::rollback(const Context& ctx, const std::string& reason, bool probation) {
  // A version on probation goes back to the one it replaced, which ran before
  // the update, whatever was spent before.
  if (rollbackSpent_ && !probation) {
    setState(kStateError, Error::New(reason));
    return;
  }
  rollbackSpent_ = true;
  readySinceRollback_ = false;
  Switch sw = Switch::kRollback;
  if (probation) {
    sw = Switch::kRollbackProbation;
    if (probation_) loop_.Disarm(probation_->timer);
    probation_.reset();
  } else if (reason == kReadyTimeoutReason) {
    sw = Switch::kRollbackMissedReady;
  }
  startLaunch(ctx, sw, reason, {});
}

bool Supervisor::onProbation(const Launch& launch) const {
  return probation_ && probation_->version == launch.version && probation_->since.has_value();
}

void Supervisor::probationPassed() {
  if (!probation_) return;
  loop_.Disarm(probation_->timer);
  probation_.reset();
  pruneDue_ = true;
  pruneLayout();
}

void Supervisor::armHeartbeatWatch(Launch& launch) {
  loop_.Disarm(launch.heartbeatTimer);
  if (launch.heartbeatInterval <= Duration::zero()) return;
  const uint64_t seq = launch.seq;
  // Three intervals, and a second's slack for a heartbeat held up on its way.
  launch.heartbeatTimer = loop_.Arm(EventLoop::Kind::kAwake, 3 * launch.heartbeatInterval + kHeartbeatSlack,
                                    [this, seq] { onHeartbeatsMissed(seq); });
}

void Supervisor::onHeartbeatsMissed(uint64_t seq) {
  if (!current_ || current_->seq != seq || phase_ != Phase::kRunning) return;
  Launch& launch = *current_;
  launch.heartbeatTimer = 0;
  if (onProbation(launch)) {
    // A hang on probation counts as a crash: stopped as a timed-out app is,
    // then rolled back to the version the update replaced.
    probation_->served += clock_.Now() - *probation_->since;
    probation_->since.reset();
    loop_.Disarm(probation_->timer);
    launch.stopReason = kHeartbeatsMissedReason;
    launch.toPrevious = true;
    Error err;
    (void)stopApp(launch.ctx, StopFor::kRollback, /*ignore_kill_errors=*/true, err);
    return;
  }
  // Outside probation the app's hang is its own: it is reported, once, until
  // it answers again.
  state_.notRespondingSince = state_.lastHeartbeatAt;
  logger_.Warn("app stopped responding",
               {{"version", json::Value(launch.version)}, {"since", json::Value(state_.lastHeartbeatAt.Format())}});
}

Result<bool> Supervisor::markLastKnownGood(const std::string& version) {
  if (config_.AppRoot.empty()) return false;
  const Time now = clock_.WallNow();
  bool marked = false;
  // One read-change-write, so that a pending marker or a switch written
  // meanwhile by another task is never lost.
  Error err = update::UpdateCurrentPointer(
      pointerPath(),
      [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
        marked = false;
        if (!current) return Fail(current.error());
        if (current->CurrentVersion != version) return std::nullopt;  // the pointer has moved on
        update::CurrentPointer next = *current;
        next.LastKnownGoodVersion = version;
        if (next.PendingVersion == version) next.PendingVersion.clear();
        next.UpdatedAt = now;
        marked = true;
        return next;
      },
      pointerOptions());
  if (err) return Fail(err);
  return marked;
}

}  // namespace kestrilo::supervisor
