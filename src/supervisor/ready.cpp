// The ready handshake, heartbeats, the ready timeout and the one rollback.
#include "manifest/manifest.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

namespace {
const Error ErrAppDidNotExitAfterTimeout = Error::New("app did not exit after app-ready timeout");
}  // namespace

Error Supervisor::NotifyAppReady(const ipc::AppReadyEvent& event) {
  MutexLock lock(mu_);
  // A report from a process whose start has not returned yet waits for its
  // launch, which is registered right after; refusing it would leave a fast
  // app to its ready timeout.
  const TimePoint until = DeadlineFromNow(kSpawnRegisterWait);
  while (spawning_ && spawned_.WaitUntil(mu_, until)) {
  }
  if (!current_) return ErrNoLaunchedProcess;
  if (event.Version != expectedVersion_) return ErrAppReadyVersionMismatch;
  if (event.PID != 0 && event.PID != current_->process->PID()) return ErrAppReadyPIDMismatch;
  if (!event.AppPath.empty()) {
    if (Error err = platform::ValidateInsideAppRoot(config_.AppRoot, event.AppPath)) return err;
  }
  current_->ready->TryPut(event);
  lastHeartbeatAt_ = clock_.WallNow();
  return {};
}

Error Supervisor::Heartbeat(const ipc::HeartbeatEvent& event) {
  MutexLock lock(mu_);
  if (!event.Version.empty() && !expectedVersion_.empty() && event.Version != expectedVersion_) {
    return ErrHeartbeatVersionMismatch;
  }
  if (current_ && event.PID != 0 && event.PID != current_->process->PID()) return ErrHeartbeatPIDMismatch;
  lastHeartbeatAt_ = event.At.IsZero() ? clock_.WallNow() : event.At;
  return {};
}

bool Supervisor::stopApp(const Context& ctx, const Launch& launch, bool ignore_kill_errors, Error& err) {
  // A process already reaped has exited: its exit signal is about to be raised.
  auto signalled = [&](Error sent) {
    if (!sent || Is(sent, ErrProcessDone) || ignore_kill_errors) return true;
    err = sent;
    return false;
  };
  if (!signalled(launch.process->Kill())) return false;
  int first = clock_.WaitFirst({launch.exited.get(), &ctx.Done()}, clock_.After(kStopWait));
  if (first == 1) err = ctx.Err();
  if (first >= 0) return first == 0;
  if (!signalled(launch.process->ForceKill())) return false;
  first = clock_.WaitFirst({launch.exited.get(), &ctx.Done()}, clock_.After(kStopWait));
  if (first == 0) return true;
  err = first == 1 ? ctx.Err() : ErrAppDidNotExit;
  return false;
}

void Supervisor::waitForReady(const Context& ctx, std::shared_ptr<Launch> launch) {
  // An exit ends the wait too: the launch is over, and its exit watcher decides.
  const int first = clock_.WaitFirst({launch->ready.get(), &ctx.Done(), launch->exited.get()},
                                     clock_.After(config_.ReadyTimeout));
  if (first == 1 || first == 2) return;
  if (first == -1) {
    uint64_t claim;
    {
      MutexLock lock(mu_);
      launchLocked(*launch);
      if (!isCurrentLocked(*launch) || !launch->protected_) return;
      // The timeout ends the launch's protection before it stops the app, so
      // that the exit watcher does not start a second rollback; and it claims
      // the fallback's start now, so that nothing starts once the app is gone
      // and before the pointer has fallen back.
      launch->protected_ = false;
      launch->stopping = true;
      claim = claimRollbackLocked("app-ready timeout");
    }
    // A hung app may ignore SIGTERM: it must be gone before the fallback
    // starts on the same files.
    Error err;
    if (!stopApp(ctx, *launch, /*ignore_kill_errors=*/true, err)) {
      MutexLock lock(mu_);
      endClaimLocked(claim);
      if (ctx.Err()) return;
      setStateLocked(kStateError, Is(err, ErrAppDidNotExit) ? ErrAppDidNotExitAfterTimeout : err);
      return;
    }
    if (claim != 0) rollbackAndLaunch(ctx, "app-ready timeout", claim);
    return;
  }
  std::shared_ptr<const manifest::Manifest> available = update_->State().pending;
  const bool newer = available && manifest::IsUpdateAvailable(available->Version, launch->version);
  {
    MutexLock lock(mu_);
    launchLocked(*launch);
    if (!isCurrentLocked(*launch) || expectedVersion_ != launch->version || launch->stopping) return;
    launch->protected_ = false;
    // A failed update check stays visible: the app would otherwise say "up
    // to date" until the next check, hours later. A download that runs
    // keeps its state.
    if (downloads_ > 0) {
    } else if (checkError_) {
      setStateLocked(kStateError, checkError_);
    } else {
      setStateLocked(newer ? kStateAvailable : kStateIdle, "");
    }
    readyRetryDepth_ = 0;
    activationRetryUntil_ = Time();
  }
  tasks_.GoAfter(ctx, config_.GoodGrace, [this, launch](const Context&) {
    {
      MutexLock lock(mu_);
      // Only a version that kept running through the grace has proved itself.
      if (!isCurrentLocked(*launch) || launch->exited->Raised()) return;
    }
    Result<bool> marked = markLastKnownGood(launch->version);
    if (!marked) {
      logger_.Warn("last known good update failed", ErrorContext(marked.error()));
    } else if (*marked) {
      // A version has proved itself since the last rollback: the next bad
      // update may be rolled back too.
      MutexLock lock(mu_);
      rollbackDepth_ = 0;
    }
  });
}

uint64_t Supervisor::claimRollbackLocked(const std::string& reason) {
  if (rollbackDepth_ > 0) {
    setStateLocked(kStateError, Error::New(reason));
    return 0;
  }
  // The app of the failing launch is gone or being stopped by the caller;
  // any other start under way is left to finish alone.
  if (starting_ != 0 || ending_) return 0;
  ++rollbackDepth_;
  starting_ = ++claimSeq_;
  return starting_;
}

void Supervisor::rollbackAndLaunch(const Context& ctx, const std::string& reason, uint64_t claim) {
  update::Service::RolledBack rolled_back;
  if (Error err = update_->Rollback(reason, &rolled_back)) {
    MutexLock lock(mu_);
    endClaimLocked(claim);
    setStateLocked(kStateError, err);
    return;
  }
  {
    MutexLock lock(mu_);
    lastChange_ = {.to = rolled_back.to, .updatedFrom = {}, .rolledBackFrom = rolled_back.from, .reason = reason};
  }
  setState(kStateLaunching, "rollback: " + reason);
  logger_.Warn("rolled back", {{"from", json::Value(rolled_back.from)},
                               {"to", json::Value(rolled_back.to)},
                               {"reason", json::Value(reason)}});
  const update::Service::Snapshot update = update_->State();
  const std::string now_current = rolled_back.to;
  if (update.latest && update.latest->Requires(now_current)) {
    // No fallback meets the minimum: the old version runs, which beats no
    // app at all, and the status says that an update is required.
    logger_.Warn("rolled back below the minimum version",
                 {{"version", json::Value(now_current)}, {"minimumVersion", json::Value(update.latest->MinimumVersion)}});
  }
  (void)launchClaimed(ctx, claim);  // a failure is in the state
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
