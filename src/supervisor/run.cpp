// The run loop, launching, exit watching and activation.
#include "base/path.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

Error Supervisor::Run(const Context& ctx) {
  if (!config_.AppRoot.empty()) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
    if (!pointer) return pointer.error();
    if (!pointer->PendingVersion.empty()) {
      if (Error err = applyPendingPointer(*pointer)) {
        logger_.Warn("staged update could not be applied", ErrorContext(err));
        setState(kStateError, err.text());
      }
    }
  }
  Result<int64_t> pid = LaunchCurrent(ctx);
  if (!pid) return pid.error();
  tasks_.Go(ctx, [this](const Context& c) { backgroundCheckAndStage(c); });
  tasks_.Go(ctx, [this](const Context& c) { backgroundChecks(c); });
  if (WaitFirst({&shutdown_, &ctx.Done()}) == 0) return {};
  return ctx.Err();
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
  Result<Resolved> resolved = resolveCurrentExecutable();
  if (!resolved) {
    setState(kStateError, resolved.error().text());
    return Fail(resolved.error());
  }
  Environment env{
      {"KESTRILO_LAUNCHER_IPC_ENDPOINT", config_.IPCEndpoint},
      {"KESTRILO_LAUNCHER_IPC_TOKEN", config_.LauncherToken},
      {"KESTRILO_LAUNCHER_EXPECTED_VERSION", resolved->pointer.CurrentVersion},
  };
  // The app is killed when the run context ends and when the supervisor goes.
  auto [processCtx, cancelProcess] = WithLinked(ctx, tasks_.context());
  Result<std::shared_ptr<ManagedProcess>> process = config_.ProcessLauncher->Start(processCtx, resolved->path, env);
  if (!process) {
    setState(kStateError, process.error().text());
    return Fail(process.error());
  }
  auto launch = std::make_shared<Launch>();
  launch->process = *process;
  launch->version = resolved->pointer.CurrentVersion;
  launch->path = resolved->path;
  launch->exited = std::make_shared<Signal>();
  launch->ready = std::make_shared<OneSlotQueue<ipc::AppReadyEvent>>();
  {
    std::lock_guard lock(mu_);
    launch->seq = ++launchSeq_;
    // A newer launch ends the protection of the one it replaces.
    if (current_) current_->protected_ = false;
    current_ = launch;
    expectedVersion_ = launch->version;
    expectedPath_ = launch->path;
    setStateLocked(kStateLaunching, "");
  }
  tasks_.Go(ctx, [this, launch](const Context& c) { watchProcess(c, launch); });
  tasks_.Go(ctx, [this, launch](const Context& c) { waitForReady(c, launch); });
  return launch->process->PID();
}

void Supervisor::relaunch(const Context& ctx) {
  // Nothing new starts once the run or the supervisor is ending.
  if (ctx.Err()) return;
  // A failure is already in the state; nobody else is waiting for it.
  (void)LaunchCurrent(ctx);
}

void Supervisor::watchProcess(const Context& ctx, std::shared_ptr<Launch> launch) {
  const bool clean = launch->process->Wait().ok();
  launch->exited->Raise();
  bool wasProtected, stillCurrent, retry, shutdown = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    wasProtected = launch->protected_;
    launch->protected_ = false;
    stillCurrent = isCurrentLocked(*launch);
    if (stillCurrent) current_.reset();
    // Stopped on purpose by the supervisor, or killed because the run (or the
    // supervisor) is ending: neither is the app's failure to roll back from.
    if (launch->stopping || ctx.Err()) return;
    const int64_t limit = clock_.WallNow() < activationRetryUntil_ ? 5 : 1;
    retry = stillCurrent && wasProtected && clean && readyRetryDepth_ < limit;
    if (retry) ++readyRetryDepth_;
    if (stillCurrent && !wasProtected && clean && config_.ExitWithApp) {
      shutdown = true;
      generation = activationGeneration_;
    }
  }
  if (retry) {
    tasks_.GoAfter(ctx, config_.RestartSettle, [this](const Context& c) {
      {
        std::lock_guard lock(mu_);
        // An activation or an update switch may have started an app meanwhile;
        // a second one would run beside it.
        if (switching_ || current_) return;
      }
      relaunch(c);
    });
    return;
  }
  if (shutdown) {
    tasks_.Go(ctx, [this, generation](const Context& c) { shutdownAfterCleanExit(c, generation); });
  }
  if (!clean && wasProtected) {
    rollbackAndLaunch(ctx, "app exited before ready");
  } else if (clean && stillCurrent && wasProtected) {
    rollbackAndLaunch(ctx, "app exited before ready after retry");
  }
}

void Supervisor::shutdownAfterCleanExit(const Context& ctx, uint64_t generation) {
  if (!SleepFor(ctx, clock_, config_.RestartSettle)) return;
  {
    std::lock_guard lock(mu_);
    if (current_ || activationGeneration_ != generation || switching_) return;
  }
  raiseShutdown();
}

void Supervisor::relaunchAfterQuickExit(const Context& ctx, std::shared_ptr<Signal> exited, uint64_t generation) {
  if (clock_.WaitFirst({exited.get(), &ctx.Done()}, clock_.After(config_.ActivationExitGrace)) != 0) return;
  if (!SleepFor(ctx, clock_, config_.RestartSettle)) return;
  {
    std::lock_guard lock(mu_);
    if (current_ || activationGeneration_ != generation || switching_) return;
    ++activationGeneration_;
  }
  relaunch(ctx);
}

ipc::Status Supervisor::Activate(const Context& ctx) {
  bool wasLaunching;
  std::shared_ptr<Launch> running;
  uint64_t generation;
  bool switching;
  {
    std::lock_guard lock(mu_);
    wasLaunching = state_ == kStateLaunching;
    running = current_;
    generation = ++activationGeneration_;
    activationRetryUntil_ = clock_.WallNow() + config_.ActivationExitGrace;
    switching = switching_;
  }
  // An update switch is stopping the app and will start the new version;
  // starting anything now would put the old version beside it.
  if (switching) return Status();
  if (!running) {
    relaunch(ctx);
    return Status();
  }
  if (Result<Resolved> resolved = resolveCurrentExecutable(); !resolved) {
    setState(kStateError, resolved.error().text());
  } else {
    auto [processCtx, cancelProcess] = WithLinked(ctx, tasks_.context());
    Result<std::shared_ptr<ManagedProcess>> second = config_.ProcessLauncher->Start(processCtx, resolved->path, {});
    if (!second) {
      setState(kStateError, second.error().text());
    } else {
      // Only reaped: what the app does with a second start is its own affair.
      tasks_.Go(ctx, [second = *second](const Context&) { (void)second->Wait(); });
    }
  }
  if (!wasLaunching) {
    tasks_.Go(ctx, [this, exited = running->exited, generation](const Context& c) {
      relaunchAfterQuickExit(c, exited, generation);
    });
  }
  return Status();
}

}  // namespace kestrilo::supervisor
