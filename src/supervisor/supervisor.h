// The supervisor: starts the current app version, watches it, rolls a failing
// version back, checks for and stages updates, applies a staged update, and
// answers the app's IPC commands.
//
// Every launch has its own record. Watchers keep the launch they were started
// for and act only while it is still current and protected; the state word is
// for Status alone, so an update check may change it without lifting the
// protection of a launch that has not reported ready yet.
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
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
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

// The supervisor's state words (the update service has its own).
inline constexpr const char* kStateIdle = "idle";
inline constexpr const char* kStateLaunching = "launching";
inline constexpr const char* kStateAvailable = "available";
inline constexpr const char* kStateDownloading = "downloading";
inline constexpr const char* kStateStaged = "staged";
inline constexpr const char* kStateError = "error";

// The platform every status reports.
inline constexpr const char* kStatusPlatform = "darwin-arm64";
// The version reported for the development override.
inline constexpr const char* kDevVersion = "dev";
// The fixed period of the background update passes.
inline constexpr Duration kBackgroundCheckPeriod = std::chrono::hours(4);
// How long restart-and-apply and the ready timeout wait for the app after
// SIGTERM, and again after SIGKILL.
inline constexpr Duration kStopWait = std::chrono::seconds(5);

// The texts of the supervisor's own refusals and outcomes.
extern const Error ErrNoLaunchedProcess;         // "no launched process is awaiting ready"
extern const Error ErrAppReadyVersionMismatch;   // "app-ready version mismatch"
extern const Error ErrAppReadyPIDMismatch;       // "app-ready pid mismatch"
extern const Error ErrHeartbeatVersionMismatch;  // "heartbeat version mismatch"
extern const Error ErrHeartbeatPIDMismatch;      // "heartbeat pid mismatch"
extern const Error ErrNoUpdateAvailable;         // "no update is available"
extern const Error ErrNoStagedUpdate;            // "no staged update"
extern const Error ErrAppDidNotExit;             // "current app did not exit before update restart"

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
  // watches it. Returns the process id.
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
  // The pointer file: CurrentPointerPath, else "current.json" in AppRoot.
  std::string pointerPath() const;
  // Sets the state word and the last error together.
  void setState(const std::string& state, const std::string& last_error);

  // ---- Internal steps, exposed for tests ----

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
  Error markLastKnownGood(const std::string& version);

 private:
  // One start of the app.
  struct Launch {
    uint64_t seq = 0;
    std::shared_ptr<ManagedProcess> process;
    std::string version;
    std::string path;
    std::shared_ptr<Signal> exited;  // raised once the process has exited and is reaped
    std::shared_ptr<OneSlotQueue<ipc::AppReadyEvent>> ready;
    // Guarded by mu_. The ready timeout and the handling of an exit before
    // ready act only while it holds; it ends when the ready report is
    // accepted, the process exits, a newer launch replaces it, or the
    // supervisor itself stops the app.
    bool protected_ = true;
    // Guarded by mu_. Set when the supervisor itself stops the app (ready
    // timeout, restart-and-apply): its exit then asks for nothing more.
    bool stopping = false;
  };

  void watchProcess(const Context& ctx, std::shared_ptr<Launch> launch);
  void waitForReady(const Context& ctx, std::shared_ptr<Launch> launch);
  void rollbackAndLaunch(const Context& ctx, const std::string& reason);
  void shutdownAfterCleanExit(const Context& ctx, uint64_t generation);
  void relaunchAfterQuickExit(const Context& ctx, std::shared_ptr<Signal> exited, uint64_t generation);
  void backgroundChecks(const Context& ctx);
  // LaunchCurrent for a timer or task: a failure stays in the state.
  void relaunch(const Context& ctx);
  // SIGTERM to the app's group, then SIGKILL after kStopWait; true once it has
  // exited, false when it is still there kStopWait after SIGKILL or `ctx`
  // ended (err says which).
  bool stopApp(const Context& ctx, const Launch& launch, bool ignore_kill_errors, Error& err);
  // Whether the app process of `launch` is the current one and still running.
  bool isCurrentLocked(const Launch& launch) const { return current_.get() == &launch; }
  void setStateLocked(const std::string& state, const std::string& last_error);
  void raiseShutdown();
  // Pointer changes log once when the pointer's lock file is refused.
  update::PointerUpdateOptions pointerOptions() const;
  bool isWindows() const;
  bool isDarwin() const;

  const logging::Logger& logger_;
  Config config_;
  const Clock& clock_;
  std::shared_ptr<update::Service> update_;

  std::mutex checkMu_;  // held for a whole update check
  std::mutex stageMu_;  // held for a whole download-and-stage

  mutable std::mutex mu_;
  std::string state_ = kStateIdle;    // guarded by mu_
  std::string lastError_;             // guarded by mu_
  std::string expectedVersion_;       // guarded by mu_
  std::string expectedPath_;          // guarded by mu_
  std::shared_ptr<Launch> current_;   // guarded by mu_; the launch whose process runs, null when none
  uint64_t launchSeq_ = 0;            // guarded by mu_
  Time lastHeartbeatAt_;              // guarded by mu_
  int64_t rollbackDepth_ = 0;         // guarded by mu_; never reset: one rollback per launcher run
  int64_t readyRetryDepth_ = 0;       // guarded by mu_
  uint64_t activationGeneration_ = 0; // guarded by mu_
  Time activationRetryUntil_;         // guarded by mu_
  // guarded by mu_. Set while restart-and-apply stops the app and switches:
  // the retry, the activation relaunch and the shutdown after a clean exit
  // hold off, so that at most one app runs and the one started is the new one.
  bool switching_ = false;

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
