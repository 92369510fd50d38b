// The run loop, the start gate, launching, exit watching and activation.
#include "base/path.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

Error Supervisor::Run(const Context& ctx) {
  if (!config_.AppRoot.empty()) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
    if (!pointer) return pointer.error();
  }
  // The IPC server is up before Run: an activation may have started the app
  // already, and then this start is not made.
  if (uint64_t claim = claimStart()) {
    Result<int64_t> pid = startClaimed(ctx, claim);
    if (!pid) return pid.error();
  }
  tasks_.Go(ctx, [this](const Context& c) { backgroundCheckAndStage(c); });
  tasks_.Go(ctx, [this](const Context& c) { backgroundChecks(c); });
  if (WaitFirst({&shutdown_, &ctx.Done()}) == 0) return {};
  return ctx.Err();
}

uint64_t Supervisor::claimStartLocked() {
  if (current_ || starting_ != 0 || ending_) return 0;
  starting_ = ++claimSeq_;
  return starting_;
}

uint64_t Supervisor::claimStart() {
  MutexLock lock(mu_);
  return claimStartLocked();
}

void Supervisor::endClaimLocked(uint64_t claim) {
  if (starting_ == claim) starting_ = 0;
}

void Supervisor::endClaim(uint64_t claim) {
  MutexLock lock(mu_);
  endClaimLocked(claim);
}

Result<Supervisor::Resolved> Supervisor::resolveCurrentExecutable() const {
  if (config_.AppRoot.empty() && !config_.AppPath.empty()) {
    Resolved dev;
    dev.path = config_.AppPath;
    dev.pointer.CurrentVersion = kDevVersion;
    dev.pointer.CurrentAppPath = config_.AppPath;
    return dev;
  }
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) return Fail(pointer.error());
  Result<std::string> path = platform::ResolveExecutable(config_.AppRoot, config_.OS, *pointer);
  if (!path) return Fail(path.error());
  return Resolved{*path, *pointer};
}

Result<int64_t> Supervisor::LaunchCurrent(const Context& ctx) {
  const uint64_t claim = claimStart();
  if (claim == 0) return Fail(ErrAppStartUnderWay);
  return launchClaimed(ctx, claim);
}

Result<int64_t> Supervisor::startClaimed(const Context& ctx, uint64_t claim) {
  // A version left pending (by apply-on-restart, or by a bootstrap) is what
  // the user gets the next time the app starts, not only when the launcher
  // itself starts again. A pointer that cannot be read here is reported by
  // the launch below.
  if (!config_.AppRoot.empty() && !ctx.Err()) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
    if (pointer && !pointer->PendingVersion.empty()) {
      if (Error err = applyPendingPointer(*pointer)) {
        logger_.Warn("staged update could not be applied", ErrorContext(err));
        setState(kStateError, err);
      }
    }
  }
  return launchClaimed(ctx, claim);
}

Result<int64_t> Supervisor::launchClaimed(const Context& ctx, uint64_t claim) {
  auto fail = [&](const Error& err, bool report) -> Result<int64_t> {
    MutexLock lock(mu_);
    spawning_ = false;
    spawned_.NotifyAll();
    endClaimLocked(claim);
    if (report) setStateLocked(kStateError, err);
    return Fail(err);
  };
  // Nothing new starts once the run or the supervisor is ending.
  if (Error err = ctx.Err()) return fail(err, false);
  Result<Resolved> resolved = resolveCurrentExecutable();
  if (!resolved) return fail(resolved.error(), true);
  Environment env{
      {ipc::kEnvEndpoint, config_.IPCEndpoint},
      {ipc::kEnvToken, config_.LauncherToken},
      {ipc::kEnvExpectedVersion, resolved->pointer.CurrentVersion},
  };
  // The app is killed when the run context ends and when the supervisor goes.
  auto [processCtx, cancelProcess] = WithLinked(ctx, tasks_.context());
  {
    MutexLock lock(mu_);
    spawning_ = true;
  }
  Result<std::shared_ptr<ManagedProcess>> process = config_.ProcessLauncher->Start(processCtx, resolved->path, env);
  if (!process) return fail(process.error(), true);
  auto launch = std::make_shared<Launch>(mu_);
  launch->process = *process;
  launch->version = resolved->pointer.CurrentVersion;
  launch->path = resolved->path;
  launch->exited = std::make_shared<Signal>();
  launch->ready = std::make_shared<OneSlotQueue<ipc::AppReadyEvent>>();
  {
    MutexLock lock(mu_);
    launch->seq = ++launchSeq_;
    // A newer launch ends the protection of the one it replaces.
    if (current_) {
      launchLocked(*current_);
      current_->protected_ = false;
    }
    current_ = launch;
    spawning_ = false;
    spawned_.NotifyAll();
    endClaimLocked(claim);
    expectedVersion_ = launch->version;
    expectedPath_ = launch->path;
    setStateLocked(kStateLaunching, "");
  }
  tasks_.Go(ctx, [this, launch](const Context& c) { watchProcess(c, launch); });
  tasks_.Go(ctx, [this, launch](const Context& c) { waitForReady(c, launch); });
  return launch->process->PID();
}

void Supervisor::watchProcess(const Context& ctx, std::shared_ptr<Launch> launch) {
  const bool clean = launch->process->Wait().ok();
  launch->exited->Raise();
  enum class Next { kNothing, kRetry, kRollback, kRelaunch, kShutdown } next = Next::kNothing;
  uint64_t generation = 0, claim = 0;
  std::string reason;
  {
    MutexLock lock(mu_);
    launchLocked(*launch);
    const bool was_protected = launch->protected_;
    launch->protected_ = false;
    const bool still_current = isCurrentLocked(*launch);
    if (still_current) current_.reset();
    // Stopped on purpose by the supervisor, or killed because the run (or the
    // supervisor) is ending: neither is the app's failure to roll back from.
    if (launch->stopping || ctx.Err()) return;
    if (was_protected) {
      // Protection ends when a newer launch replaces this one, so a protected
      // launch is the current one.
      const int64_t limit = clock_.WallNow() < activationRetryUntil_ ? 5 : 1;
      if (clean && readyRetryDepth_ < limit) {
        ++readyRetryDepth_;
        next = Next::kRetry;
      } else {
        reason = clean ? "app exited before ready after retry" : "app exited before ready";
        claim = claimRollbackLocked(reason);
        if (claim != 0) next = Next::kRollback;
      }
    } else if (relaunchWatch_.launchSeq == launch->seq && !(relaunchWatch_.until < clock_.Now())) {
      // A quick exit after an activation brings the app back; it also wins
      // over the shutdown after a clean exit, which the relaunch would cancel.
      next = Next::kRelaunch;
      generation = relaunchWatch_.generation;
    } else if (still_current && clean && config_.ExitWithApp) {
      next = Next::kShutdown;
      generation = activationGeneration_;
    }
  }
  switch (next) {
    case Next::kNothing:
      return;
    case Next::kRetry:
      tasks_.GoAfter(ctx, config_.RestartSettle, [this](const Context& c) {
        // An activation or an update switch may have started an app meanwhile;
        // the gate keeps a second one from running beside it.
        if (uint64_t retry = claimStart()) (void)startClaimed(c, retry);
      });
      return;
    case Next::kRollback:
      rollbackAndLaunch(ctx, reason, claim);
      return;
    case Next::kRelaunch:
      tasks_.GoAfter(ctx, config_.RestartSettle,
                     [this, generation](const Context& c) { relaunchAfterQuickExit(c, generation); });
      return;
    case Next::kShutdown:
      tasks_.GoAfter(ctx, config_.RestartSettle, [this, generation](const Context&) { shutdownAfterCleanExit(generation); });
      return;
  }
}

void Supervisor::shutdownAfterCleanExit(uint64_t generation) {
  {
    MutexLock lock(mu_);
    // An activation, a relaunch or an update switch keeps the launcher up.
    if (current_ || starting_ != 0 || activationGeneration_ != generation) return;
    ending_ = true;
  }
  raiseShutdown();
}

void Supervisor::relaunchAfterQuickExit(const Context& ctx, uint64_t generation) {
  uint64_t claim;
  {
    MutexLock lock(mu_);
    if (activationGeneration_ != generation) return;
    claim = claimStartLocked();
    if (claim == 0) return;
    ++activationGeneration_;
  }
  (void)startClaimed(ctx, claim);  // a failure is in the state
}

ipc::Status Supervisor::Activate(const Context& ctx) {
  std::shared_ptr<Launch> running;
  uint64_t claim = 0;
  bool starts = true;
  {
    MutexLock lock(mu_);
    const uint64_t generation = ++activationGeneration_;
    activationRetryUntil_ = clock_.WallNow() + config_.ActivationExitGrace;
    running = current_;
    if (starting_ != 0) {
      // A start under way (an update switch, a rollback, another activation)
      // brings the app up; a second start would put another beside it.
      starts = false;
    } else if (!running) {
      claim = claimStartLocked();
      starts = claim != 0;  // not when the launcher is ending
    } else {
      launchLocked(*running);
      // While a launch still awaits its ready report, its own retry and
      // rollback rules cover a quick exit.
      if (!running->protected_) {
        relaunchWatch_ = {running->seq, generation, clock_.After(config_.ActivationExitGrace)};
      }
    }
  }
  if (!starts) return Status();
  if (!running) {
    (void)startClaimed(ctx, claim);  // a failure is in the state
    return Status();
  }
  if (Result<Resolved> resolved = resolveCurrentExecutable(); !resolved) {
    setState(kStateError, resolved.error());
  } else {
    auto [processCtx, cancelProcess] = WithLinked(ctx, tasks_.context());
    Result<std::shared_ptr<ManagedProcess>> second = config_.ProcessLauncher->Start(processCtx, resolved->path, {});
    if (!second) {
      setState(kStateError, second.error());
    } else {
      // Only reaped: what the app does with a second start is its own affair.
      tasks_.Go(ctx, [second = *second](const Context&) { (void)second->Wait(); });
    }
  }
  return Status();
}

}  // namespace kestrilo::supervisor
