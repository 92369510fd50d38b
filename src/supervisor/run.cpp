// The run, starting the app, its exit, and activation.
#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/executable.h"
#include "platform/process_watch.h"
#include "supervisor/supervisor.h"
#include "update/prune.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

Error Supervisor::Run(const Context& ctx) {
  if (Error err = Start(ctx)) return err;
  if (WaitFirst({&shutdown_, &ctx.Done()}) == 0) return {};
  return ctx.Err();
}

Error Supervisor::Start(const Context& ctx) {
  if (!config_.AppRoot.empty()) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
    if (!pointer) return pointer.error();
  }
  // The IPC server is up before Run: an activation may have started the app
  // already, and then this start is not made. The first start's work runs on
  // this thread, which waits anyway: no thread is made before the app runs.
  auto started = std::make_shared<Reply<Result<int64_t>>>();
  auto claim = [this, ctx, started]() -> std::shared_ptr<const Launch> {
    if (phase_ != Phase::kIdle) {
      started->Set(Fail(ErrAppStartUnderWay));
      return nullptr;
    }
    std::vector<StartWaiter> waiters;
    waiters.push_back([this, started](const Result<int64_t>& r) { answer(started, r); });
    std::shared_ptr<Launch> launch =
        startLaunch(ctx, Switch::kPendingIfAny, "", std::move(waiters), /*by_caller=*/true);
    return launch->byCaller ? launch : nullptr;
  };
  // Before anything was posted (the usual case), this thread owns the state
  // until its first event starts the loop; else the loop decides.
  std::shared_ptr<const Launch> claimed;
  if (!loop_.BeforeStart([&] { claimed = claim(); })) {
    std::optional<std::shared_ptr<const Launch>> asked = ask<std::shared_ptr<const Launch>>(
        kQuickCommandWait, [claim](const ReplyPtr<std::shared_ptr<const Launch>>& reply) { reply->Set(claim()); });
    if (!asked) return ctx.Err() ? ctx.Err() : ErrNoAnswer;
    claimed = *asked;
  }
  if (claimed) startWork(tasks_.context(), claimed);
  std::optional<Result<int64_t>> first = started->Wait(DeadlineFromNow(kUpdateCommandWait), loopEnded_);
  if (!first) return ctx.Err() ? ctx.Err() : ErrNoAnswer;
  if (!*first && !Is(first->error(), ErrAppStartUnderWay)) return first->error();
  loop_.Post([this, ctx] {
    if (ticking_) return;
    ticking_ = true;
    tickCtx_ = ctx;
    backgroundPass(ctx);
    armTick(ctx);
  });
  return {};
}

Result<int64_t> Supervisor::LaunchCurrent(const Context& ctx) {
  std::optional<Result<int64_t>> r =
      ask<Result<int64_t>>(kUpdateCommandWait, [this, ctx](const ReplyPtr<Result<int64_t>>& reply) {
        requestStart(ctx, Switch::kNone, [this, reply](const Result<int64_t>& result) { answer(reply, result); });
      });
  if (!r) return Fail(ErrNoAnswer);
  return *r;
}

Error Supervisor::Adopt(std::shared_ptr<ManagedProcess> process, const AppRecord& record) {
  std::optional<Error> r = ask<Error>(kQuickCommandWait, [this, process, record](const ReplyPtr<Error>& reply) {
    if (phase_ != Phase::kIdle) return answer(reply, ErrAppStartUnderWay);
    auto launch = std::make_shared<Launch>();
    launch->seq = ++launchSeq_;
    launch->process = process;
    launch->version = record.Version;
    launch->ready = true;
    launch->adopted = true;
    current_ = launch;
    phase_ = Phase::kRunning;
    state_.expectedVersion = record.Version;
    const uint64_t seq = launch->seq;
    const std::string state_dir = config_.StateDir;
    const platform::ProcessStartTime started_at = record.StartTime;
    if (!tasks_.Go([this, seq, process, state_dir, started_at](const Context&) {
          const Error ended = process->Wait();
          if (!state_dir.empty()) (void)RemoveAppRecordOf(state_dir, process->PID(), started_at);
          (void)loop_.Post([this, seq, ended] { onExited(seq, ended); });
        })) {
      current_.reset();
      phase_ = Phase::kIdle;
      return answer(reply, Error::New("cannot start a thread to watch the app"));
    }
    answer(reply, Error());
  });
  return r ? *r : ErrNoAnswer;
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

void Supervisor::requestStart(const Context& ctx, Switch sw, StartWaiter waiter) {
  if (phase_ != Phase::kIdle) {
    waiter(Fail(ErrAppStartUnderWay));
    return;
  }
  std::vector<StartWaiter> waiters;
  waiters.push_back(std::move(waiter));
  startLaunch(ctx, sw, "", std::move(waiters));
}

std::shared_ptr<Supervisor::Launch> Supervisor::startLaunch(const Context& ctx, Switch sw, const std::string& reason,
                                                           std::vector<StartWaiter> waiters, bool by_caller) {
  auto launch = std::make_shared<Launch>();
  launch->seq = ++launchSeq_;
  launch->ctx = ctx;
  launch->sw = sw;
  launch->reason = reason;
  launch->waiters = std::move(waiters);
  current_ = launch;
  phase_ = sw == Switch::kPending || isRollback(sw) ? Phase::kSwitching : Phase::kLaunching;
  if (liveSeconds_.empty() && secondsStarting_ == 0) {
    if (by_caller) {
      launch->byCaller = true;
    } else {
      goLaunch(launch);
    }
    return launch;
  }
  // A copy that an activation started and that still runs can only be one
  // that took the app's single-instance lock when the app it was started
  // beside ended: the supervised copy would hand over to it and exit before
  // its ready report. It is stopped first, as gently as the app is.
  launch->deferred = true;
  for (const auto& second : liveSeconds_) (void)second->Kill();
  secondsForceKilled_ = false;
  secondsTimer_ = loop_.Arm(EventLoop::Kind::kAwake, kStopWait, [this] {
    secondsTimer_ = 0;
    if (!secondsForceKilled_) {
      secondsForceKilled_ = true;
      for (const auto& second : liveSeconds_) (void)second->ForceKill();
      secondsTimer_ = loop_.Arm(EventLoop::Kind::kAwake, kStopWait, [this] {
        secondsTimer_ = 0;
        // Given up: the launch goes ahead rather than never.
        if (current_ && current_->deferred) goLaunch(current_);
      });
    }
  });
  return launch;
}

void Supervisor::goLaunch(const std::shared_ptr<Launch>& launch) {
  launch->deferred = false;
  loop_.Disarm(secondsTimer_);
  std::shared_ptr<const Launch> work = launch;
  if (!tasks_.Go([this, work](const Context& group) { startWork(group, work); })) {
    endLaunch(Error::New("cannot start a thread to launch the app"));
  }
}

void Supervisor::startWork(const Context& group, std::shared_ptr<const Launch> launch) {
  const uint64_t seq = launch->seq;
  const Context& ctx = launch->ctx;
  if (launch->sw != Switch::kNone && !ctx.Err()) {
    Result<Switched> switched = Switched{};
    bool tried = true;
    if (isRollback(launch->sw)) {
      update::Service::RolledBack rolled_back;
      update::RollbackOptions options;
      options.toPrevious = launch->sw == Switch::kRollbackProbation;
      options.missedReady = launch->sw == Switch::kRollbackMissedReady;
      if (Error err = update_->Rollback(launch->reason, &rolled_back, options)) {
        switched = Fail(err);
      } else {
        switched = Switched{rolled_back.from, rolled_back.to};
      }
    } else if (launch->sw == Switch::kPending) {
      switched = applyPendingPointer();
    } else if (!config_.AppRoot.empty()) {
      // A version left pending (by apply-on-restart, or by a bootstrap) is
      // what the user gets the next time the app starts, not only when the
      // launcher itself starts again. A pointer that cannot be read here is
      // reported by the launch below.
      Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
      tried = pointer && !pointer->PendingVersion.empty();
      if (tried) switched = applyPendingPointer();
    }
    const bool stop = !switched && launch->sw != Switch::kPendingIfAny;
    // The switch shows (its state, its warning) before the app starts.
    auto shown = std::make_shared<Reply<bool>>();
    if (tried && loop_.Post([this, seq, switched, shown] {
          onSwitched(seq, switched);
          answer(shown, true);
        })) {
      (void)shown->Wait(DeadlineFromNow(kQuickCommandWait), loopEnded_);
    }
    if (stop) return;
  }
  // Nothing new starts once the run or the supervisor is ending.
  if (Error err = ctx.Err() ? ctx.Err() : group.Err()) {
    (void)loop_.Post([this, seq, err] { onStarted(seq, Fail(err), Fail(err), 1); });
    return;
  }
  Result<Resolved> resolved = resolveCurrentExecutable();
  if (!resolved) {
    Error err = resolved.error();
    (void)loop_.Post([this, seq, err] { onStarted(seq, Fail(err), Fail(err), 1); });
    return;
  }
  Environment env{
      {ipc::kEnvEndpoint, config_.IPCEndpoint},
      {ipc::kEnvToken, config_.LauncherToken},
      {ipc::kEnvExpectedVersion, resolved->pointer.CurrentVersion},
  };
  // A release that missed its ready time once gets twice the time now.
  const int ready_factor = update_->ReadyTimeoutFactor(resolved->pointer.CurrentVersion);
  // The app is killed when what started it ends and when the supervisor goes.
  auto [processCtx, cancelProcess] = WithLinked(ctx, group);
  Result<std::shared_ptr<ManagedProcess>> process = config_.ProcessLauncher->Start(processCtx, resolved->path, env);
  const std::string version = resolved->pointer.CurrentVersion;
  // The next launcher takes over an app that outlives this one: the record
  // says which process it is and how it talks to the launcher.
  std::optional<platform::ProcessStartTime> started_at;
  if (process && !config_.StateDir.empty()) {
    const int64_t pid = (*process)->PID();
    if (Result<platform::ProcessStartTime> at = platform::ReadProcessStartTime(pid)) {
      started_at = *at;
      AppRecord record{pid, *at, version, resolved->path, config_.IPCEndpoint, config_.LauncherToken, clock_.WallNow()};
      if (Error err = WriteAppRecord(config_.StateDir, record)) {
        logger_.Warn("app record not kept", ErrorContext(err));
      }
    }
  }
  if (!loop_.Post([this, seq, version, process, ready_factor] { onStarted(seq, version, process, ready_factor); }) ||
      !process) {
    // Nobody will watch it: the supervisor is going, and its end has killed it.
    if (process) (void)(*process)->Wait();
    return;
  }
  std::shared_ptr<ManagedProcess> p = *process;
  auto watch = [this, seq, p, started_at] {
    const Error ended = p->Wait();
    if (started_at) (void)RemoveAppRecordOf(config_.StateDir, p->PID(), *started_at);
    (void)loop_.Post([this, seq, ended] { onExited(seq, ended); });
  };
  // A task of the supervisor watches the process to its end: this one, or
  // for the first start (run on Run's thread) one of its own.
  if (!launch->byCaller) return watch();
  if (!tasks_.Go([watch](const Context&) { watch(); })) {
    // Unwatched, the app would be out of the launcher's hands.
    (void)p->ForceKill();
    watch();
  }
}

void Supervisor::onSwitched(uint64_t seq, const Result<Switched>& switched) {
  if (!current_ || current_->seq != seq) return;
  Launch& launch = *current_;
  if (!switched) {
    if (launch.sw == Switch::kPendingIfAny) {
      logger_.Warn("staged update could not be applied", ErrorContext(switched.error()));
      setState(kStateError, switched.error());
      return;  // the current version is launched
    }
    endLaunch(switched.error());
    return;
  }
  if (isRollback(launch.sw)) {
    state_.changedTo = switched->to;
    state_.updatedFrom.clear();
    state_.rolledBackFrom = switched->from;
    state_.rollbackReason = launch.reason;
    setState(kStateLaunching, "rollback: " + launch.reason);
    logger_.Warn("rolled back", {{"from", json::Value(switched->from)},
                                 {"to", json::Value(switched->to)},
                                 {"reason", json::Value(launch.reason)}});
    const update::Service::Snapshot update = update_->State();
    if (update.latest && update.latest->Requires(switched->to)) {
      // No fallback meets the minimum: the old version runs, which beats no
      // app at all, and the status says that an update is required.
      logger_.Warn(
          "rolled back below the minimum version",
          {{"version", json::Value(switched->to)}, {"minimumVersion", json::Value(update.latest->MinimumVersion)}});
    }
  } else if (!switched->to.empty()) {
    // An update switched in after a fallback came up may be rolled back to
    // that fallback.
    if (readySinceRollback_) rollbackSpent_ = false;
    // It is on probation from its first ready report on.
    if (probation_) loop_.Disarm(probation_->timer);
    probation_.emplace(switched->to);
    logger_.Info("update applied", {{"from", json::Value(switched->from)}, {"to", json::Value(switched->to)}});
    state_.changedTo = switched->to;
    state_.updatedFrom = switched->from;
    state_.rolledBackFrom.clear();
    state_.rollbackReason.clear();
  }
  phase_ = Phase::kLaunching;
}

void Supervisor::onStarted(uint64_t seq, const Result<std::string>& version,
                           const Result<std::shared_ptr<ManagedProcess>>& process, int ready_factor) {
  if (!current_ || current_->seq != seq) return;
  std::shared_ptr<Launch> launch = current_;
  if (!process) {
    endLaunch(launch->ctx.Err() ? Error() : process.error());
    return;
  }
  launch->process = *process;
  launch->version = *version;
  phase_ = Phase::kLaunching;
  state_.expectedVersion = *version;
  setState(kStateLaunching, "");
  launch->readyFactor = ready_factor;
  launch->readyTimer =
      loop_.Arm(EventLoop::Kind::kAwake, ready_factor * config_.ReadyTimeout, [this, seq] { onReadyTimeout(seq); });
  // Reports that overtook the start are taken now, in the order they came.
  auto early = std::move(launch->early);
  launch->early.clear();
  for (auto& [event, reply] : early) acceptReady(event, Error(), reply);
  auto waiters = std::move(launch->waiters);
  launch->waiters.clear();
  const int64_t pid = launch->process->PID();
  for (StartWaiter& w : waiters) w(pid);
}

void Supervisor::endLaunch(const Error& err) {
  std::shared_ptr<Launch> launch = std::move(current_);
  current_.reset();
  phase_ = Phase::kIdle;
  if (err) setState(kStateError, err);
  if (!launch) return;
  const Error why = err ? err : (launch->ctx.Err() ? launch->ctx.Err() : ErrNoLaunchedProcess);
  for (auto& [event, reply] : launch->early) answer(reply, ErrNoLaunchedProcess);
  for (StartWaiter& w : launch->waiters) w(Fail(why));
  for (StartWaiter& w : launch->switchWaiters) w(Fail(why));
}

void Supervisor::onExited(uint64_t seq, const Error& wait_err) {
  if (!current_ || current_->seq != seq) return;
  std::shared_ptr<Launch> launch = std::move(current_);
  current_.reset();
  loop_.Disarm(launch->readyTimer);
  loop_.Disarm(launch->stopTimer);
  loop_.Disarm(launch->heartbeatTimer);
  state_.notRespondingSince = Time();
  // An app that is not the launcher's child leaves no exit status: it counts
  // as quit, the usual way such an app ends.
  const ExitCause cause = launch->adopted ? ExitCause{0, 0} : ExitCauseOf(wait_err);
  const bool clean = cause.status == 0;
  const Phase was = phase_;
  phase_ = Phase::kIdle;
  const Context ctx = launch->ctx;
  // Killed because what started it (the run, or the supervisor) is ending:
  // not the app's failure to roll back from.
  if (ctx.Err()) {
    for (StartWaiter& w : launch->switchWaiters) w(Fail(ctx.Err()));
    return;
  }
  const bool watched = relaunchWatch_.launchSeq == seq && clock_.ContinuousNow() < relaunchWatch_.until;
  const uint64_t generation = relaunchWatch_.generation;
  switch (was) {
    case Phase::kStopping:
      if (launch->stopFor == StopFor::kRollback) {
        rollback(ctx, launch->stopReason, launch->toPrevious);
      } else if (launch->stopFor == StopFor::kSwitch) {
        // The settle pause, then the version the pointer names pending then.
        phase_ = Phase::kSwitching;
        const Context stop_ctx = launch->stopCtx;
        auto waiters = std::make_shared<std::vector<StartWaiter>>(std::move(launch->switchWaiters));
        loop_.Arm(EventLoop::Kind::kAwake, config_.RestartSettle, [this, stop_ctx, waiters] {
          if (Error err = stop_ctx.Err()) {
            phase_ = Phase::kIdle;
            setState(kStateError, err);
            for (StartWaiter& w : *waiters) w(Fail(err));
            return;
          }
          startLaunch(stop_ctx, Switch::kPending, "", std::move(*waiters));
        });
      } else if (watched) {
        // Its follow-up was spent: the activation that came meanwhile
        // brings the app back.
        loop_.Arm(EventLoop::Kind::kAwake, config_.RestartSettle,
                  [this, generation, ctx] { relaunchAfterQuickExit(generation, ctx); });
      }
      return;
    case Phase::kLaunching: {
      const int64_t limit = activationRetryUntil_ && clock_.ContinuousNow() < *activationRetryUntil_ ? 5 : 1;
      if (clean && readyRetryDepth_ < limit) {
        ++readyRetryDepth_;
        loop_.Arm(EventLoop::Kind::kAwake, config_.RestartSettle, [this, ctx] {
          // An activation or an update switch may have started an app
          // meanwhile; then the retry starts nothing.
          if (phase_ == Phase::kIdle && !ctx.Err()) startLaunch(ctx, Switch::kPendingIfAny, "", {});
        });
        return;
      }
      rollback(ctx, clean ? "app exited before ready after retry" : "app exited before ready");
      return;
    }
    case Phase::kRunning:
      if (probation_ && probation_->version == launch->version && probation_->since) {
        probation_->served += clock_.Now() - *probation_->since;
        probation_->since.reset();
        loop_.Disarm(probation_->timer);
        if (clean) {
          probationPassed();  // quit by the user
        } else {
          // A crash on probation rolls back at once to the version the update
          // replaced.
          std::string reason = "exited after ready";
          if (cause.signal != 0) {
            reason = "killed by signal " + std::to_string(cause.signal) + " after ready";
          } else if (cause.status > 0) {
            reason = "exited with status " + std::to_string(cause.status) + " after ready";
          }
          rollback(ctx, reason, /*probation=*/true);
          return;
        }
      }
      if (watched) {
        // A quick exit after an activation brings the app back; it also
        // wins over the shutdown after a clean exit.
        loop_.Arm(EventLoop::Kind::kAwake, config_.RestartSettle,
                  [this, generation, ctx] { relaunchAfterQuickExit(generation, ctx); });
      } else if (clean && config_.ExitWithApp) {
        loop_.Arm(EventLoop::Kind::kAwake, config_.RestartSettle,
                  [this, generation = activationGeneration_] { shutdownAfterCleanExit(generation); });
      }
      return;
    case Phase::kIdle:
    case Phase::kSwitching:
    case Phase::kEnding:
      return;
  }
}

void Supervisor::shutdownAfterCleanExit(uint64_t generation) {
  // An activation, a relaunch or an update switch keeps the launcher up.
  if (phase_ != Phase::kIdle || activationGeneration_ != generation) return;
  phase_ = Phase::kEnding;
  shutdown_.Raise();
}

void Supervisor::relaunchAfterQuickExit(uint64_t generation, const Context& ctx) {
  if (phase_ != Phase::kIdle || activationGeneration_ != generation || ctx.Err()) return;
  ++activationGeneration_;
  startLaunch(ctx, Switch::kPendingIfAny, "", {});
}

ipc::Status Supervisor::Activate(const Context& ctx) {
  (void)ask<bool>(kQuickCommandWait, [this, ctx](const ReplyPtr<bool>& reply) { activate(ctx, reply); });
  return Status();
}

void Supervisor::activate(const Context& ctx, const ReplyPtr<bool>& reply) {
  const uint64_t generation = ++activationGeneration_;
  activationRetryUntil_ = DeadlineAfter(clock_.ContinuousNow(), config_.ActivationExitGrace);
  const TimePoint until = *activationRetryUntil_;
  switch (phase_) {
    case Phase::kIdle:
      startLaunch(ctx, Switch::kPendingIfAny, "", {[this, reply](const Result<int64_t>&) { answer(reply, true); }});
      return;
    case Phase::kStopping:
      // Whatever follows the stop starts the app; when nothing does, the
      // exit brings it back.
      relaunchWatch_ = {current_->seq, generation, until};
      answer(reply, true);
      return;
    case Phase::kRunning:
      break;
    case Phase::kLaunching:  // the launch brings the window up; a second copy could take it over
    case Phase::kSwitching:  // likewise the start that follows
    case Phase::kEnding:
      answer(reply, true);
      return;
  }
  relaunchWatch_ = {current_->seq, generation, until};
  // A second copy of the app, without the IPC coordinates: what the app does
  // with a second start is its own affair. Its task reaps it. It counts from
  // now, before it has started: a start of the app waits for it too.
  ++secondsStarting_;
  const bool started = tasks_.Go([this, ctx, reply](const Context& group) {
    auto failed = [this, reply](const Error& err) {
      (void)loop_.Post([this, reply, err] {
        --secondsStarting_;
        setState(kStateError, err);
        answer(reply, true);
        goIfSecondsGone();
      });
    };
    Result<Resolved> resolved = resolveCurrentExecutable();
    if (!resolved) return failed(resolved.error());
    auto [processCtx, cancelProcess] = WithLinked(ctx, group);
    Result<std::shared_ptr<ManagedProcess>> second = config_.ProcessLauncher->Start(processCtx, resolved->path, {});
    if (!second) return failed(second.error());
    std::shared_ptr<ManagedProcess> process = *second;
    (void)loop_.Post([this, reply, process] {
      --secondsStarting_;
      liveSeconds_.push_back(process);
      // A start of the app waits for the second copies to end: this one
      // too, stopped as the others were.
      if (current_ && current_->deferred) {
        (void)process->Kill();
        if (secondsForceKilled_) (void)process->ForceKill();
      }
      answer(reply, true);
    });
    (void)process->Wait();
    (void)loop_.Post([this, process] { onSecondExited(process); });
  });
  if (!started) {
    --secondsStarting_;
    answer(reply, true);
  }
}

void Supervisor::onSecondExited(const std::shared_ptr<ManagedProcess>& second) {
  std::erase(liveSeconds_, second);
  goIfSecondsGone();
}

void Supervisor::goIfSecondsGone() {
  if (liveSeconds_.empty() && secondsStarting_ == 0 && current_ && current_->deferred) goLaunch(current_);
}

}  // namespace kestrilo::supervisor
