// The supervisor: starts the current app version, watches it, rolls a failing
// version back, checks for and stages updates, applies a staged update, and
// answers the app's IPC commands.
//
// Every launch has its own record. Watchers keep the launch they were started
// for and act only while it is still current and protected. The state word is
// for Status alone: no decision reads it, so an update check may change it
// without lifting the protection of a launch that has not reported ready yet.
//
// One gate for every start of the app. Whatever starts it (the first start in
// Run, the retry after a clean exit before ready, the relaunch after a quick
// exit that follows an activation, an activation with no app, a rollback,
// restart-and-apply) claims the start under mu_ in the same hold in which it
// decides to start, and the claim ends when the new launch is current or the
// start has failed. A path that finds an app current or a start claimed does
// not start: at most one app runs. A new path that starts the app claims the
// same way (claimStartLocked, or the stopping paths' claim that replaces the
// current app) and launches only through launchClaimed.
//
// Locks, in this order: checkMu_ or stageMu_ (never both), then mu_, then the
// update service's own lock. No file or network work under mu_, except the
// pointer read of Status. The pointer's read-change-write is never called with
// mu_ held.
//
// Every task and delayed action belongs to the supervisor's task group and
// waits on its clock: destroying the supervisor cancels and joins all of them
// and kills the app it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/time.h"
#include "ipc/contract.h"
#include "logging/logger.h"
#include "supervisor/config.h"
#include "supervisor/process.h"
#include "update/pointer.h"
#include "update/service.h"

namespace kestrilo::supervisor {

// The supervisor's state words are the update service's.
using update::kStateAvailable;
using update::kStateDownloading;
using update::kStateError;
using update::kStateIdle;
using update::kStateLaunching;
using update::kStateStaged;
// The wire contract knows one of them, without the update service.
static_assert(std::string_view(ipc::kStateError) == update::kStateError);

// The version reported for the development override.
inline constexpr const char* kDevVersion = "dev";
// The fixed period of the background update passes.
inline constexpr Duration kBackgroundCheckPeriod = std::chrono::hours(4);
// How long restart-and-apply and the ready timeout wait for the app after
// SIGTERM, and again after SIGKILL.
inline constexpr Duration kStopWait = std::chrono::seconds(5);
// How long a ready report waits for the launch of the process that sends it
// to be registered: the process is started before the hold of mu_ in which
// its launch becomes current, and a fast app reports within that gap.
inline constexpr Duration kSpawnRegisterWait = std::chrono::seconds(5);

// The texts of the supervisor's own refusals and outcomes.
extern const Error ErrNoLaunchedProcess;         // "no launched process is awaiting ready"
extern const Error ErrAppReadyVersionMismatch;   // "app-ready version mismatch"
extern const Error ErrAppReadyPIDMismatch;       // "app-ready pid mismatch"
extern const Error ErrHeartbeatVersionMismatch;  // "heartbeat version mismatch"
extern const Error ErrHeartbeatPIDMismatch;      // "heartbeat pid mismatch"
extern const Error ErrNoUpdateAvailable;         // "no update is available"
extern const Error ErrNoStagedUpdate;            // "no staged update"
extern const Error ErrAppDidNotExit;             // "current app did not exit before update restart"
extern const Error ErrAppStartUnderWay;          // "the app is already running or starting"

class Supervisor final : public ipc::CommandHandler {
 public:
  // Use New.
  Supervisor(const logging::Logger& logger, Config config, const Clock& clock);
  // Cancels and joins every task and delayed action; an app process started by
  // this supervisor that still runs is killed.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Applies a pending version left by the last run, launches the current
  // version, starts the update checks and waits for the shutdown signal
  // (success) or the end of `ctx` (its error). Returns the error that
  // prevented the first launch, or the pointer's read error at start.
  Error Run(const Context& ctx);
  // Starts the current version with the IPC coordinates in its environment and
  // watches it. Returns the process id. Goes through the start gate: refused
  // with ErrAppStartUnderWay while an app runs or another start is claimed.
  Result<int64_t> LaunchCurrent(const Context& ctx);

  // CommandHandler. Any thread.
  ipc::Status Activate(const Context& ctx) override;
  ipc::Status ApplyOnRestart(const Context& ctx) override;
  ipc::Status CheckNow(const Context& ctx) override;
  Error Heartbeat(const ipc::HeartbeatEvent& event) override;
  Error NotifyAppReady(const ipc::AppReadyEvent& event) override;
  ipc::Status RestartAndApply(const Context& ctx) override;
  ipc::Status Status() override;

  // The configuration after defaults.
  const Config& config() const { return config_; }

 private:
  // The pointer file: CurrentPointerPath, which defaults to "current.json" in
  // AppRoot.
  const std::string& pointerPath() const { return config_.CurrentPointerPath; }
  // Sets the state word and the last error together: a failure's text and
  // code, or a note that goes with a state that is no failure (no code), or
  // nothing ("" clears both).
  void setState(const std::string& state, const Error& failure);
  void setState(const std::string& state, const std::string& note);

  // The current version's executable and the pointer that names it.
  struct Resolved {
    std::string path;
    update::CurrentPointer pointer;
  };
  Result<Resolved> resolveCurrentExecutable() const;
  // One background update pass: a check when due; on "windows" also staging.
  void backgroundCheckAndStage(const Context& ctx);
  Error checkAvailable(const Context& ctx, bool force);
  // Makes sure a release is downloaded, staged and recorded as pending.
  Error ensurePendingUpdate(const Context& ctx);
  // Makes the pointer's pending version current (the staged version checked
  // first, the launcher copied on macOS); the pointer is written last, in one
  // read-change-write that re-checks the pending version on the fresh record.
  Error applyPendingPointer(const update::CurrentPointer& pointer);
  // Records `version` as last known good when the pointer still names it
  // current. True when it was recorded, false when the pointer has moved on.
  Result<bool> markLastKnownGood(const std::string& version);

  // One start of the app.
  struct Launch {
    explicit Launch(Mutex& supervisor_mu) : mu(supervisor_mu) {}
    // The supervisor's mu_, named here so that the analysis can check the
    // fields it guards; launchLocked tells it that the two are one.
    Mutex& mu;
    uint64_t seq = 0;
    std::shared_ptr<ManagedProcess> process;
    std::string version;
    std::string path;
    std::shared_ptr<Signal> exited;  // raised once the process has exited and is reaped
    std::shared_ptr<OneSlotQueue<ipc::AppReadyEvent>> ready;
    // The ready timeout and the handling of an exit before ready act only
    // while it holds; it ends when the ready report is accepted, the process
    // exits, a newer launch replaces it, or the supervisor itself stops the
    // app.
    bool protected_ GUARDED_BY(mu) = true;
    // Set when the supervisor itself stops the app (ready timeout,
    // restart-and-apply): its exit then asks for nothing more.
    bool stopping GUARDED_BY(mu) = false;
  };

  // The relaunch that an activation arms while a ready app runs: the exit of
  // that launch before `until` starts the current version again, RestartSettle
  // later, unless a later activation or relaunch has moved the generation.
  // Only the latest activation can act, so one record serves them all.
  struct RelaunchWatch {
    uint64_t launchSeq = 0;  // 0: none armed
    uint64_t generation = 0;
    TimePoint until;
  };

  void watchProcess(const Context& ctx, std::shared_ptr<Launch> launch);
  void waitForReady(const Context& ctx, std::shared_ptr<Launch> launch);
  // The rollback decided under mu_ with its start claimed: the pointer falls
  // back, then the fallback is launched.
  void rollbackAndLaunch(const Context& ctx, const std::string& reason, uint64_t claim);
  // Under mu_: decides a rollback for `reason`. Returns its start claim, or 0
  // when this run's rollback is spent (the state then says "error" with the
  // reason) or a start is claimed already.
  uint64_t claimRollbackLocked(const std::string& reason) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void shutdownAfterCleanExit(uint64_t generation);
  void relaunchAfterQuickExit(const Context& ctx, uint64_t generation);
  void backgroundChecks(const Context& ctx);

  // The start gate. claimStartLocked claims a fresh start when no app runs,
  // no start is claimed and the run is not ending; 0 when it may not start.
  uint64_t claimStartLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  uint64_t claimStart() LOCKS_EXCLUDED(mu_);
  // Ends `claim` if it is still the one held.
  void endClaimLocked(uint64_t claim) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void endClaim(uint64_t claim) LOCKS_EXCLUDED(mu_);
  // A start with no app running: a pending version is switched in first (a
  // failure is logged and the current version runs), then the current version
  // is launched. Ends `claim`.
  Result<int64_t> startClaimed(const Context& ctx, uint64_t claim);
  // Launches the current version; the launch becomes current in the same hold
  // that ends `claim`, and a failure ends it too, with the state "error".
  Result<int64_t> launchClaimed(const Context& ctx, uint64_t claim);
  // SIGTERM to the app's group, then SIGKILL after kStopWait; true once it has
  // exited, false when it is still there kStopWait after SIGKILL or `ctx`
  // ended (err says which).
  bool stopApp(const Context& ctx, const Launch& launch, bool ignore_kill_errors, Error& err);
  // Whether the app process of `launch` is the current one and still running.
  bool isCurrentLocked(const Launch& launch) const EXCLUSIVE_LOCKS_REQUIRED(mu_) { return current_.get() == &launch; }
  // With mu_ held, lets the analysis see the guarded fields of `launch` as
  // held too: its mu is the supervisor's mu_.
  void launchLocked([[maybe_unused]] const Launch& launch) const EXCLUSIVE_LOCKS_REQUIRED(mu_)
      ASSERT_EXCLUSIVE_LOCK(launch.mu) {}
  void setStateLocked(const std::string& state, const Error& failure) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void setStateLocked(const std::string& state, const std::string& note) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void raiseShutdown();
  // Pointer changes log once when the pointer's lock file is refused.
  update::PointerUpdateOptions pointerOptions() const;
  bool isWindows() const;

  const logging::Logger& logger_;
  Config config_;
  const Clock& clock_;
  std::shared_ptr<update::Service> update_;
  // The platform every status reports: the one the update service asks
  // manifests for. Set once, before any other thread sees the supervisor.
  std::string platform_;

  Mutex checkMu_ ACQUIRED_BEFORE(mu_);  // held for a whole update check
  Mutex stageMu_ ACQUIRED_BEFORE(mu_);  // held for a whole download-and-stage

  mutable Mutex mu_;
  std::string state_ GUARDED_BY(mu_) = kStateIdle;
  std::string lastError_ GUARDED_BY(mu_);
  std::string lastErrorCode_ GUARDED_BY(mu_);  // the wire name of its code; empty beside a note
  std::string expectedVersion_ GUARDED_BY(mu_);
  std::string expectedPath_ GUARDED_BY(mu_);
  std::shared_ptr<Launch> current_ GUARDED_BY(mu_);  // the launch whose process runs, null when none
  uint64_t launchSeq_ GUARDED_BY(mu_) = 0;
  Time lastHeartbeatAt_ GUARDED_BY(mu_);
  // One rollback until a launch has proved itself (ready and still running
  // through the grace, recorded as last known good): a long run keeps a
  // rollback for the next bad update, and a failing fallback cannot loop.
  int64_t rollbackDepth_ GUARDED_BY(mu_) = 0;
  int64_t readyRetryDepth_ GUARDED_BY(mu_) = 0;
  uint64_t activationGeneration_ GUARDED_BY(mu_) = 0;
  Time activationRetryUntil_ GUARDED_BY(mu_);
  RelaunchWatch relaunchWatch_ GUARDED_BY(mu_);
  // The claimed start (0: none): from the decision to start until the launch
  // is current or the start has failed. A rollback after a ready timeout and
  // restart-and-apply claim it while they stop the app, so nothing else
  // starts beside or before the version they start.
  uint64_t starting_ GUARDED_BY(mu_) = 0;
  uint64_t claimSeq_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;  // the shutdown after a clean exit is decided
  // A launch's process is being started and its launch is not current yet;
  // `spawned_` is notified when that ends either way.
  bool spawning_ GUARDED_BY(mu_) = false;
  CondVar spawned_;
  // The last failed update check, until a check succeeds: an app's ready
  // report does not hide it behind "idle".
  Error checkError_ GUARDED_BY(mu_);
  // Downloads running (ensurePendingUpdate): while one runs the state is its
  // own, and neither a check nor a ready report changes it.
  int downloads_ GUARDED_BY(mu_) = 0;
  // The version a download-and-stage brings in, from the install request's
  // start until the pointer records it pending (or the attempt ends): it is
  // on disk unnamed by the pointer meanwhile, and the status says so.
  std::string stagingVersion_ GUARDED_BY(mu_);
  // The last change of the current version in this run, for the status while
  // the version it brought in is current.
  struct VersionChange {
    std::string to;
    std::string updatedFrom;
    std::string rolledBackFrom;
    std::string reason;
  };
  VersionChange lastChange_ GUARDED_BY(mu_);

  Signal shutdown_;  // raised at most once to end Run

  // Last: destroyed first, so that its tasks are joined while the fields
  // above are still alive.
  TaskGroup tasks_;
};

// A new supervisor: zero durations replaced by their defaults, the operating
// system's process launcher and an update service built from the
// configuration when none is given. Never fails. `logger` and `clock` must
// outlive it.
std::shared_ptr<Supervisor> New(const logging::Logger& logger, Config config, const Clock& clock = RealClock());

}  // namespace kestrilo::supervisor
