// Background checks, staging, and applying a staged update.
#include "platform/app_paths.h"
#include "platform/copy_file.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"
#include "update/prune.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

namespace {

// The supervisor's refusal without an app root, and its failures to read the
// pointer, by their kind.
Error appRootRequired() { return Error::WithCode(ErrorCode::kRefused, platform::ErrAppRootRequired); }
Error pointerError(const Error& err) { return Error::WithCode(ErrorCode::kDisk, err); }

}  // namespace

void Supervisor::armTick(const Context& ctx) {
  // The period counts time asleep: a laptop that slept through a tick checks
  // when it wakes.
  loop_.Arm(EventLoop::Kind::kContinuous, kBackgroundCheckPeriod, [this, ctx] {
    if (ctx.Err()) return;
    backgroundPass(ctx);
    armTick(ctx);
  });
}

void Supervisor::armRetry() {
  loop_.Disarm(retryTimer_);
  // After a success the regular pass serves the next check.
  if (!checkError_ || !tickCtx_ || tickCtx_->Err()) return;
  const std::optional<TimePoint> next = update_->NextCheck();
  if (!next) return;
  const Duration in = *next - clock_.ContinuousNow();
  if (in >= kBackgroundCheckPeriod) return;
  retryTimer_ = loop_.Arm(EventLoop::Kind::kContinuous, in, [this] {
    retryTimer_ = 0;
    if (tickCtx_ && !tickCtx_->Err()) backgroundPass(*tickCtx_);
  });
}

void Supervisor::backgroundPass(const Context& ctx) {
  if (config_.ManifestURL.empty()) return;
  auto stage = [this, ctx](const Error& checked) {
    if (checked) {
      logger_.Warn(
          "background update check failed",
          {{"error", json::Value(checked.text())},
           {"manifest",
            json::Value(logging::URLForLog(update::ManifestURLFor(config_.ManifestURL, update_->config().Channel)))}});
      return;
    }
    // Elsewhere the release is fetched when the app asks for it to be applied.
    if (!isWindows() || ctx.Err() || !update_->State().pending) return;
    ensurePendingUpdate(ctx, [this, ctx](const Staged& staged) {
      if (!staged.err || ctx.Err()) return;
      setState(kStateError, staged.err);
      logger_.Warn("background update staging failed", ErrorContext(staged.err));
    });
  };
  // A check that runs already (one asked for by the app) serves this pass.
  if (checking_ || update_->ShouldCheck(clock_.ContinuousNow())) {
    check(ctx, CheckKind::kScheduled, std::move(stage));
  } else {
    stage(Error());
  }
}

void Supervisor::check(const Context& ctx, CheckKind kind, std::function<void(const Error&)> then) {
  // A person's check is offered what the rollout holds back: one that keeps
  // it cannot answer for it.
  if (checking_ && kind == CheckKind::kUserInitiated && checkKind_ != CheckKind::kUserInitiated) {
    userCheckWaiters_.push_back(std::move(then));
    if (!userCheckCtx_) userCheckCtx_ = ctx;
    return;
  }
  checkWaiters_.push_back(std::move(then));
  if (checking_) return;  // the check that runs answers this request too
  checking_ = true;
  checkKind_ = kind;
  if (!tasks_.Go([this, ctx, kind](const Context&) {
        Result<std::shared_ptr<const manifest::Manifest>> found = kind == CheckKind::kUserInitiated
                                                                      ? update_->ManualCheck(ctx)
                                                                  : kind == CheckKind::kAsked ? update_->AskedCheck(ctx)
                                                                                              : update_->Check(ctx);
        (void)loop_.Post([this, found] { onChecked(found); });
      })) {
    onChecked(Fail(Error::New("cannot start a thread for the update check")));
  }
}

void Supervisor::onChecked(const Result<std::shared_ptr<const manifest::Manifest>>& found) {
  checking_ = false;
  logging::Fields checked{{"manifest", json::Value(logging::URLForLog(
                                           update::ManifestURLFor(config_.ManifestURL, update_->config().Channel)))}};
  if (!found) {
    checked.emplace("outcome", json::Value("error"));
    checked.emplace("error", json::Value(found.error().text()));
  } else {
    checked.emplace("outcome", json::Value(*found ? "available" : "idle"));
    if (std::shared_ptr<const manifest::Manifest> latest = update_->State().latest) {
      checked.emplace("latest", json::Value(latest->Version));
    }
  }
  logger_.Info("update checked", checked);
  state_.lastCheckAt = clock_.WallNow();
  state_.lastCheckError = found ? "" : found.error().text();
  // A download that runs keeps its state; its end says what follows.
  if (!found) {
    checkError_ = found.error();
    if (!staging_) setState(kStateError, checkError_);
  } else {
    checkError_ = Error();
    if (!staging_) setState(*found ? kStateAvailable : kStateIdle, "");
  }
  armRetry();
  const Error err = found ? Error() : found.error();
  auto waiters = std::move(checkWaiters_);
  checkWaiters_.clear();
  for (auto& w : waiters) w(err);
  if (!userCheckWaiters_.empty() && !checking_) {
    const Context ctx = *userCheckCtx_;
    userCheckCtx_.reset();
    for (auto& w : std::exchange(userCheckWaiters_, {})) check(ctx, CheckKind::kUserInitiated, std::move(w));
  }
}

ipc::Status Supervisor::CheckNow(const Context& ctx, const ipc::CheckNowRequest& request) {
  // Its outcome is in the state.
  const CheckKind kind = request.UserInitiated ? CheckKind::kUserInitiated : CheckKind::kAsked;
  (void)ask<bool>(kUpdateCommandWait, [this, ctx, kind](const ReplyPtr<bool>& reply) {
    check(ctx, kind, [this, reply](const Error&) { answer(reply, true); });
  });
  return Status();
}

void Supervisor::ensurePendingUpdate(const Context& ctx, std::function<void(const Staged&)> then) {
  stageWaiters_.push_back(std::move(then));
  if (staging_) return;  // the download that runs answers this request too
  staging_ = true;
  if (!tasks_.Go([this, ctx](const Context&) {
        Staged staged = stageWork(ctx);
        (void)loop_.Post([this, staged] { onStaged(staged); });
      })) {
    Staged failed;
    failed.err = Error::New("cannot start a thread for the download");
    onStaged(failed);
  }
}

void Supervisor::onStaged(const Staged& staged) {
  staging_ = false;
  state_.stagingVersion.clear();
  if (staged.setStaged) setState(kStateStaged, "");
  auto waiters = std::move(stageWaiters_);
  stageWaiters_.clear();
  for (auto& w : waiters) w(staged);
  pruneLayout();
}

void Supervisor::pruneLayout() {
  // A download that runs writes into downloads/ and versions/: the prune
  // waits for its end.
  if (!pruneDue_ || staging_ || config_.AppRoot.empty()) return;
  pruneDue_ = false;
  (void)tasks_.Go([this](const Context&) {
    update::PruneOptions options;
    options.AppRoot = config_.AppRoot;
    options.Lock = pointerOptions();
    // Under the layout lock: the release on offer keeps its download until
    // it is installed.
    options.RunningLauncher = [this]() -> Result<update::LauncherNames> {
      update::LauncherNames names;
      if (std::shared_ptr<const manifest::Manifest> offered = update_->State().pending) {
        names.Versions.push_back(offered->Version);
        names.AvailableVersion = offered->Version;
      }
      return names;
    };
    Result<update::PruneReport> pruned = update::PruneLayout(options);
    if (!pruned) {
      logger_.Warn("old versions not removed", ErrorContext(pruned.error()));
      return;
    }
    for (const Error& failure : pruned->Failures) logger_.Warn("old version not removed", ErrorContext(failure));
    if (pruned->Removed.empty()) return;
    std::vector<json::Value> removed;
    for (const update::PrunedEntry& entry : pruned->Removed) removed.push_back(json::Value(entry.Path));
    logger_.Warn("removed versions and downloads no longer needed",
                 {{"removed", json::Value::Array(std::move(removed))},
                  {"freedBytes", json::Value(static_cast<int64_t>(pruned->BytesFreed()))}});
  });
}

Supervisor::Staged Supervisor::stageWork(const Context& ctx) {
  Staged out;
  auto refuse = [&](Error err) {
    out.refused = true;
    out.err = std::move(err);
    out.pointer = update::ReadCurrentPointer(pointerPath());
    return out;
  };
  auto done = [&](Error err, bool set_staged) {
    out.err = std::move(err);
    out.setStaged = set_staged && !out.err;
    out.pointer = update::ReadCurrentPointer(pointerPath());
    return out;
  };
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) return done(pointerError(pointer.error()), false);
  const update::Service::Snapshot update = update_->State();
  std::shared_ptr<const manifest::Manifest> release = update.pending;
  // Staged already: the state is left alone, unless a check found a release
  // newer than the one staged, which is brought in its place.
  if (!pointer->PendingVersion.empty() &&
      !(release && manifest::IsUpdateAvailable(release->Version, pointer->PendingVersion))) {
    return done(Error(), false);
  }
  // A release the last check skipped because it failed here is refused in
  // its own words rather than as nothing to apply.
  if (!release) return refuse(update.skippedFailed ? update.skippedFailed : ErrNoUpdateAvailable);
  pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) return done(pointerError(pointer.error()), false);
  if (pointer->PendingVersion == release->Version) return done(Error(), true);
  // The status says "downloading" before the download begins.
  auto shown = std::make_shared<Reply<bool>>();
  logger_.Info("update download started", {{"version", json::Value(release->Version)},
                                           {"url", json::Value(logging::URLForLog(release->URL))},
                                           {"size", json::Value(release->Size)}});
  if (loop_.Post([this, shown, version = release->Version] {
        state_.stagingVersion = version;
        setState(kStateDownloading, "");
        ++state_.download;
        state_.downloadBegan = clock_.Now();
        const update::Service::Progress stale = update_->DownloadProgress();
        state_.downloadStale = {stale.downloaded, stale.total};
        answer(shown, true);
      })) {
    (void)shown->Wait(DeadlineFromNow(kQuickCommandWait), loopEnded_);
  }
  if (Result<std::string> staged = update_->DownloadAndStage(ctx, *release); !staged) {
    return done(staged.error(), false);
  }
  if (Error err = update_->MarkPendingRestart(release->Version)) {
    // A newer version was recorded while this one downloaded (a bootstrap of
    // a newer bundle): it stays pending, and an apply switches to it.
    if (!Is(err, update::ErrReleaseSuperseded)) return done(err, false);
    logger_.Warn("staged update superseded", ErrorContext(err));
    // "staged" means that a version waits to be switched in; a newer current
    // version (a bootstrap made it current meanwhile) leaves nothing to apply.
    Result<update::CurrentPointer> now = update::ReadCurrentPointer(pointerPath());
    if (!now) return done(pointerError(now.error()), false);
    if (now->PendingVersion.empty()) return done(err, false);
  }
  return done(Error(), true);
}

Result<Supervisor::Switched> Supervisor::applyPendingPointer() {
  const std::string os = config_.OS.empty() ? "darwin" : config_.OS;
  // A newer version recorded pending while the switch got ready (during the
  // settle pause, or while the staged launcher was copied) is the one
  // switched to: it is checked in turn, a few times at most.
  for (int attempt = 0;; ++attempt) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
    if (!pointer) return Fail(pointerError(pointer.error()));
    if (pointer->PendingVersion.empty()) return Fail(ErrNoStagedUpdate);
    const std::string version = pointer->PendingVersion;
    const std::string dir = platform::VersionDir(config_.AppRoot, version);
    auto switched = [&](const update::CurrentPointer& from) {
      update::CurrentPointer next = from;
      next.CurrentVersion = version;
      next.CurrentAppPath = dir;
      next.PreviousVersion = from.CurrentVersion;
      next.PreviousAppPath = from.CurrentAppPath;
      next.UpdatedAt = clock_.WallNow();
      next.PendingVersion.clear();
      return next;
    };
    if (Result<std::string> exe = platform::ResolveExecutable(config_.AppRoot, os, switched(*pointer)); !exe) {
      return Fail(Error::WithCode(ErrorCode::kVerification,
                                  Error::Wrap("staged application is incomplete: " + exe.error().text(), exe.error())));
    }
    if (os == "darwin" && !config_.LauncherPath.empty()) {
      // The staged launcher comes with the worker beside it; both are copied,
      // the worker first, and a release without its worker is not switched to.
      std::string staged = platform::BundledLauncherPath(dir);
      if (Error err = platform::SyncStableLauncher(staged, config_.LauncherPath)) {
        return Fail(Error::WithCode(ErrorCode::kDisk, Error::Wrap("sync staged launcher: " + err.text(), err)));
      }
    }
    std::string from_version;
    bool superseded = false;
    // The pointer is written last, so every failure above leaves it as it
    // was. The switch is made on the record as it is now: a last-known-good
    // mark written meanwhile must not be lost, and a pending version that
    // changed meanwhile is not switched to unchecked.
    Error err = update::UpdateCurrentPointer(
        pointerPath(),
        [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
          if (!current) return Fail(current.error());
          if (current->PendingVersion != version) {
            superseded = !current->PendingVersion.empty();
            return Fail(ErrNoStagedUpdate);
          }
          from_version = current->CurrentVersion;
          return switched(*current);
        },
        pointerOptions());
    if (err && superseded && attempt < 2) continue;
    // A refusal says so; anything else went wrong with the pointer's file.
    if (err) return Fail(err.code() == ErrorCode::kNone ? pointerError(err) : err);
    update_->SetCurrentVersion(version);
    return Switched{from_version, version};
  }
}

ipc::Status Supervisor::answerApply(const std::optional<Error>& refused) {
  ipc::Status status = Status();
  if (refused && *refused) {
    status.State = kStateError;
    status.LastError = refused->text();
    status.LastErrorCode = std::string(ErrorCodeName(refused->code()));
  }
  return status;
}

ipc::Status Supervisor::ApplyOnRestart(const Context& ctx) {
  return answerApply(ask<Error>(kUpdateCommandWait, [this, ctx](const ReplyPtr<Error>& reply) {
    if (config_.AppRoot.empty()) return answer(reply, appRootRequired());
    ensurePendingUpdate(ctx, [this, reply](const Staged& staged) {
      if (staged.refused) return answer(reply, staged.err);
      if (staged.err) {
        setState(kStateError, staged.err);
      } else if (!staged.pointer) {
        setState(kStateError, pointerError(staged.pointer.error()));
      } else if (!staged.pointer->PendingVersion.empty()) {
        setState(kStateStaged, "");
      } else {
        return answer(reply, ErrNoStagedUpdate);
      }
      answer(reply, Error());
    });
  }));
}

ipc::Status Supervisor::RestartAndApply(const Context& ctx) {
  return answerApply(ask<Error>(kUpdateCommandWait, [this, ctx](const ReplyPtr<Error>& reply) {
    if (config_.AppRoot.empty()) return answer(reply, appRootRequired());
    ensurePendingUpdate(ctx, [this, ctx, reply](const Staged& staged) {
      if (staged.refused) return answer(reply, staged.err);
      if (staged.err) {
        setState(kStateError, staged.err);
      } else if (!staged.pointer) {
        setState(kStateError, pointerError(staged.pointer.error()));
      } else if (staged.pointer->PendingVersion.empty()) {
        return answer(reply, ErrNoStagedUpdate);
      } else {
        return beginSwitch(ctx, reply);
      }
      answer(reply, Error());
    });
  }));
}

void Supervisor::beginSwitch(const Context& ctx, const ReplyPtr<Error>& reply) {
  // The outcome is in the state.
  StartWaiter done = [this, reply](const Result<int64_t>&) { answer(reply, Error()); };
  switch (phase_) {
    case Phase::kIdle: {
      // No app: the switch is made at once, without the settle pause.
      std::vector<StartWaiter> waiters;
      waiters.push_back(std::move(done));
      startLaunch(ctx, Switch::kPending, "", std::move(waiters));
      return;
    }
    case Phase::kLaunching:
      // A start under way wins; the pending version stays recorded for the
      // next start.
      if (!current_->process) break;
      [[fallthrough]];
    case Phase::kRunning: {
      // The app is stopped first; a retry, an activation or a relaunch that
      // comes meanwhile starts nothing.
      current_->switchWaiters.push_back(std::move(done));
      Error err;
      (void)stopApp(ctx, StopFor::kSwitch, /*ignore_kill_errors=*/false, err);  // a failure is in the state
      return;
    }
    case Phase::kStopping:
    case Phase::kSwitching:
    case Phase::kEnding:
      break;
  }
  answer(reply, Error());
}

}  // namespace kestrilo::supervisor
