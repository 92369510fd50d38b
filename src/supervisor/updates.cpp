// Background checks, staging, and applying a staged update.
#include "platform/app_paths.h"
#include "platform/copy_file.h"
#include "platform/executable.h"
#include "supervisor/supervisor.h"

namespace kestrilo::supervisor {

using logging::ErrorContext;

namespace {

// The supervisor's refusal without an app root, and its failures to read the
// pointer, by their kind.
Error appRootRequired() { return Error::WithCode(ErrorCode::kRefused, platform::ErrAppRootRequired); }
Error pointerError(const Error& err) { return Error::WithCode(ErrorCode::kDisk, err); }

}  // namespace

void Supervisor::backgroundChecks(const Context& ctx) {
  while (SleepFor(ctx, clock_, kBackgroundCheckPeriod)) backgroundCheckAndStage(ctx);
}

void Supervisor::backgroundCheckAndStage(const Context& ctx) {
  if (config_.ManifestURL.empty()) return;
  if (update_->ShouldCheck(clock_.ContinuousNow())) {
    if (Error err = checkAvailable(ctx, false)) {
      logger_.Warn("background update check failed", ErrorContext(err));
      return;
    }
  }
  // Elsewhere the release is fetched when the app asks for it to be applied.
  if (!isWindows() || ctx.Err() || !update_->State().pending) return;
  if (Error err = ensurePendingUpdate(ctx)) {
    if (ctx.Err()) return;
    setState(kStateError, err);
    logger_.Warn("background update staging failed", ErrorContext(err));
  }
}

Error Supervisor::checkAvailable(const Context& ctx, bool force) {
  MutexLock check(checkMu_);
  if (!force && !update_->ShouldCheck(clock_.ContinuousNow())) return {};
  Result<std::shared_ptr<const manifest::Manifest>> found = force ? update_->ManualCheck(ctx) : update_->Check(ctx);
  MutexLock lock(mu_);
  // A download that runs keeps its state; its end says what follows.
  if (!found) {
    checkError_ = found.error();
    if (downloads_ == 0) setStateLocked(kStateError, checkError_);
    return found.error();
  }
  checkError_ = Error();
  if (downloads_ == 0) setStateLocked(*found ? kStateAvailable : kStateIdle, "");
  return {};
}

ipc::Status Supervisor::CheckNow(const Context& ctx) {
  (void)checkAvailable(ctx, true);  // its outcome is in the state
  return Status();
}

Error Supervisor::ensurePendingUpdate(const Context& ctx) {
  MutexLock stage(stageMu_);
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) return pointerError(pointer.error());
  if (!pointer->PendingVersion.empty()) return {};
  const update::Service::Snapshot update = update_->State();
  std::shared_ptr<const manifest::Manifest> release = update.pending;
  // A release the last check skipped because it failed here is refused in
  // its own words rather than as nothing to apply.
  if (!release) return update.skippedFailed ? update.skippedFailed : ErrNoUpdateAvailable;
  pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) return pointerError(pointer.error());
  if (pointer->PendingVersion == release->Version) {
    setState(kStateStaged, "");
    return {};
  }
  {
    MutexLock lock(mu_);
    ++downloads_;
    stagingVersion_ = release->Version;
    setStateLocked(kStateDownloading, "");
  }
  // Ends once the pointer records the version pending, or the attempt failed.
  struct Done {
    Supervisor* s;
    ~Done() {
      MutexLock lock(s->mu_);
      --s->downloads_;
      s->stagingVersion_.clear();
    }
  } done{this};
  if (Result<std::string> staged = update_->DownloadAndStage(ctx, *release); !staged) return staged.error();
  if (Error err = update_->MarkPendingRestart(release->Version)) {
    // A newer version was recorded while this one downloaded (a bootstrap of
    // a newer bundle): it stays pending, and an apply switches to it.
    if (!Is(err, update::ErrReleaseSuperseded)) return err;
    logger_.Warn("staged update superseded", ErrorContext(err));
    // "staged" means that a version waits to be switched in; a newer current
    // version (a bootstrap made it current meanwhile) leaves nothing to apply.
    Result<update::CurrentPointer> now = update::ReadCurrentPointer(pointerPath());
    if (!now) return pointerError(now.error());
    if (now->PendingVersion.empty()) return err;
  }
  setState(kStateStaged, "");
  return {};
}

Error Supervisor::applyPendingPointer(const update::CurrentPointer& pointer) {
  if (pointer.PendingVersion.empty()) return ErrNoStagedUpdate;
  const std::string version = pointer.PendingVersion;
  const std::string os = config_.OS.empty() ? "darwin" : config_.OS;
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

  if (Result<std::string> exe = platform::ResolveExecutable(config_.AppRoot, os, switched(pointer)); !exe) {
    return Error::WithCode(ErrorCode::kVerification,
                           Error::Wrap("staged application is incomplete: " + exe.error().text(), exe.error()));
  }
  if (os == "darwin" && !config_.LauncherPath.empty()) {
    // The staged launcher comes with the worker beside it; both are copied,
    // the worker first, and a release without its worker is not switched to.
    std::string staged = platform::BundledLauncherPath(dir);
    if (Error err = platform::SyncStableLauncher(staged, config_.LauncherPath)) {
      return Error::WithCode(ErrorCode::kDisk, Error::Wrap("sync staged launcher: " + err.text(), err));
    }
  }
  std::string from_version;
  // The pointer is written last, so every failure above leaves it as it was.
  // The switch is made on the record as it is now, not as it was read: a
  // last-known-good mark written meanwhile must not be lost, and a pending
  // version that changed meanwhile is not switched to blindly.
  Error err = update::UpdateCurrentPointer(
      pointerPath(),
      [&](const Result<update::CurrentPointer>& current) -> Result<std::optional<update::CurrentPointer>> {
        if (!current) return Fail(current.error());
        if (current->PendingVersion != version) return Fail(ErrNoStagedUpdate);
        from_version = current->CurrentVersion;
        return switched(*current);
      },
      pointerOptions());
  // A refusal says so; anything else went wrong with the pointer's file.
  if (err) return err.code() == ErrorCode::kNone ? pointerError(err) : err;
  update_->SetCurrentVersion(version);
  {
    MutexLock lock(mu_);
    lastChange_ = {.to = version, .updatedFrom = from_version, .rolledBackFrom = {}, .reason = {}};
  }
  return {};
}

ipc::Status Supervisor::ApplyOnRestart(const Context& ctx) {
  if (config_.AppRoot.empty()) {
    setState(kStateError, appRootRequired());
  } else if (Error err = ensurePendingUpdate(ctx)) {
    setState(kStateError, err);
  } else if (Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath()); !pointer) {
    setState(kStateError, pointerError(pointer.error()));
  } else if (!pointer->PendingVersion.empty()) {
    setState(kStateStaged, "");
  } else {
    setState(kStateError, ErrNoStagedUpdate);
  }
  return Status();
}

ipc::Status Supervisor::RestartAndApply(const Context& ctx) {
  if (config_.AppRoot.empty()) {
    setState(kStateError, appRootRequired());
    return Status();
  }
  if (Error err = ensurePendingUpdate(ctx)) {
    setState(kStateError, err);
    return Status();
  }
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(pointerPath());
  if (!pointer) {
    setState(kStateError, pointerError(pointer.error()));
    return Status();
  }
  if (pointer->PendingVersion.empty()) {
    setState(kStateError, ErrNoStagedUpdate);
    return Status();
  }

  std::shared_ptr<Launch> running;
  uint64_t claim = 0;
  {
    MutexLock lock(mu_);
    // The switch claims the start of the new version before it stops the old
    // one: a retry, an activation or a relaunch that comes while the app is
    // stopped starts nothing. A second switch, or any other start under way,
    // wins; the pending version then stays recorded for the next start.
    if (starting_ == 0 && !ending_) {
      claim = starting_ = ++claimSeq_;
      running = current_;
      if (running) {
        launchLocked(*running);
        running->protected_ = false;
        running->stopping = true;
      }
    }
  }
  if (claim == 0) return Status();
  // Every way out below ends the claim, unless the new launch has taken it.
  struct ClaimEnd {
    Supervisor* s;
    uint64_t claim;
    ~ClaimEnd() { s->endClaim(claim); }
  } claim_end{this, claim};

  if (running) {
    Error err;
    if (!stopApp(ctx, *running, /*ignore_kill_errors=*/false, err)) {
      setState(kStateError, err);
      return Status();
    }
    if (!SleepFor(ctx, clock_, config_.RestartSettle)) {
      setState(kStateError, ctx.Err());
      return Status();
    }
  }
  if (Error err = applyPendingPointer(*pointer)) {
    setState(kStateError, err);
    return Status();
  }
  (void)launchClaimed(ctx, claim);  // a failure is in the state
  return Status();
}

}  // namespace kestrilo::supervisor
