// The supervisor: starts the current app version, watches it, rolls a failing
// version back, checks for and stages updates, applies a staged update, and
// answers the app's IPC commands.
//
// One event loop, on one thread, owns every piece of the supervisor's state
// (loop.h). IPC commands, process starts and exits, the ready report and
// heartbeats, the results of update work and the timers are events on it.
// A command's thread posts the command and waits for its answer with a
// deadline; it decides nothing. Work that may take long (a check, a download
// and staging, a pointer change under its lock, starting a process) runs on a
// task of its own and comes back as an event; the loop never waits for it.
// Nothing is decided under a lock and acted on later: there is no lock.
//
// The app's phase, and what each event does in it ("-": nothing):
//
//   phase      | what it means
//   idle       | no app runs and no start is under way
//   launching  | a start is under way (its process may not be started yet),
//              | or the app runs and its ready report is awaited
//   running    | the app has reported ready
//   stopping   | the supervisor stops the app: for a rollback after the
//              | ready timeout, for a switch to the staged version, or (its
//              | follow-up spent) for nothing
//   switching  | the pointer changes before a start: a rollback, or the
//              | staged version made current (after the settle pause when
//              | an app was stopped for it)
//   ending     | the shutdown after a clean exit is decided
//
//   event            | idle          | launching        | running         | stopping        | switching | ending
//   start (Run, a    | start         | refused (Launch- | refused         | refused         | refused   | refused
//    retry, a       |               |  Current) or -   |                 |                 |           |
//    relaunch)      |               |                  |                 |                 |           |
//   activate         | start         | - (the launch    | second copy,    | relaunch after  | -         | -
//                    |               |  brings it up)   |  relaunch armed |  the exit if    |           |
//                    |               |                  |                 |  nothing starts |           |
//   app-ready        | refused       | accepted: ->     | accepted again  | refused         | refused   | refused
//                    |               |  running (waits  |  (time only)    |                 |           |
//                    |               |  for its start)  |                 |                 |           |
//   ready timeout    | -             | stop -> stopping | -               | -               | -         | -
//   exit, clean      | -             | retry (idle) or  | relaunch, shut- | rollback, switch| -         | -
//                    |               |  rollback        |  down or idle   |  or idle        |           |
//   exit, failed     | -             | rollback         | relaunch or idle| as clean        | -         | -
//   restart-and-     | switch and    | stop -> stopping | stop -> stopping| -               | -         | -
//    apply           |  start        |  (once started)  |                 |                 |           |
//   check-now        | one check at a time in every phase: a request during a check shares it;
//                    |  a user-initiated one during a check that keeps the rollout has its own next
//   apply-on-restart | one download at a time in every phase: a request during one shares it
//
// A refusal of apply-on-restart or restart-and-apply before any work (nothing
// to apply, a release that failed here, no app root) changes nothing: it is
// in the answer to the command refused, as the state "error" with its text,
// and the state that every other asker sees stays as it was. The operator's
// kestrilo-ctl apply and the app's own call send the same command with the
// same token, so only this keeps one's refusal from reading as the other's
// update failure.
//
// A rollback, from launching or stopping, goes through switching; a second
// one, before a version has proved itself or an update has been switched in
// after the fallback came up, ends in "error" instead, so a failing fallback
// cannot loop. The state word of Status follows the phase
// where the app's start is concerned ("launching") and the update work
// otherwise ("available", "downloading", "staged", "error", "idle"), as the
// table of state words in supervisor.cpp says.
//
// Every task belongs to the supervisor's task group: destroying the
// supervisor ends the loop, cancels and joins every task and kills the app it
// started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/time.h"
#include "ipc/contract.h"
#include "logging/logger.h"
#include "supervisor/app_record.h"
#include "supervisor/config.h"
#include "supervisor/download_meter.h"
#include "supervisor/loop.h"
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

// The launcher's version, as every status reports it.
extern const char kLauncherVersion[];
// The version reported for the development override.
inline constexpr const char* kDevVersion = "dev";
// The fixed period of the background update passes.
inline constexpr Duration kBackgroundCheckPeriod = std::chrono::hours(4);
// How long restart-and-apply and the ready timeout wait for the app after
// SIGTERM, and again after SIGKILL.
inline constexpr Duration kStopWait = std::chrono::seconds(5);
// How long a command waits for the loop's answer: the quick ones (a ready
// report or heartbeat, which may wait for the start of the process that
// sends it, an activation, a start), and those that wait for update work (a
// check, a download, a switch), whose own time limits end them sooner. When
// the answer does not come, a command answers with the status as it is.
inline constexpr Duration kQuickCommandWait = std::chrono::seconds(30);
inline constexpr Duration kUpdateCommandWait = std::chrono::hours(2);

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
extern const Error ErrNoAnswer;                  // "the launcher did not answer in time"

class Supervisor final : public ipc::CommandHandler {
 public:
  // Use New.
  Supervisor(const logging::Logger& logger, Config config, const Clock& clock);
  // Ends the loop, cancels and joins every task; an app process started by
  // this supervisor that still runs is killed. No command may be in flight.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Applies a pending version left by the last run, launches the current
  // version, starts the update checks and waits for the shutdown signal
  // (success) or the end of `ctx` (its error). Returns the error that
  // prevented the first launch, or the pointer's read error at start.
  Error Run(const Context& ctx);
  // Run without its wait: the first start and the update checks; the error
  // that prevented the first launch. The caller waits for Ended (or `ctx`).
  Error Start(const Context& ctx);
  // Raised once the launcher is to end (the shutdown after a clean exit).
  const Signal& Ended() const { return shutdown_; }
  // Starts the current version with the IPC coordinates in its environment and
  // watches it. Returns the process id. Refused with ErrAppStartUnderWay
  // unless the phase is idle.
  Result<int64_t> LaunchCurrent(const Context& ctx);
  // Takes over the app that a launcher before this one started and that
  // still runs (`record` says what it was started as): it becomes the current
  // launch, past its ready report, and its exit is handled like any; nothing
  // new is started for it. Refused with ErrAppStartUnderWay unless the phase
  // is idle. Before Run.
  Error Adopt(std::shared_ptr<ManagedProcess> process, const AppRecord& record);

  // CommandHandler. Any thread but the loop's.
  ipc::Status Activate(const Context& ctx) override;
  ipc::Status ApplyOnRestart(const Context& ctx) override;
  // A check now; one that is not user-initiated keeps the rollout.
  ipc::Status CheckNow(const Context& ctx, const ipc::CheckNowRequest& request) override;
  Error Heartbeat(const ipc::HeartbeatEvent& event) override;
  Error NotifyAppReady(const ipc::AppReadyEvent& event) override;
  ipc::Status RestartAndApply(const Context& ctx) override;
  // Keeps `channel` in the pointer (durably, through UpdateCurrentPointer)
  // and has the update service follow it from its next check. Refused when
  // the environment sets the channel:
  //   "the update channel is set to %q by KESTRILO_UPDATE_CHANNEL, which the
  //    app cannot change"
  // and for a name that ValidateChannelName refuses (both kRefused); a
  // pointer that cannot be read or written gives its error and changes
  // nothing. Without an app root nothing is kept and the service follows it
  // for this run.
  Error SetChannel(const std::string& channel) override;
  ipc::Status Status() override;

  // The configuration after defaults.
  const Config& config() const { return config_; }

  // For tests and diagnostics: the loop as it stands once every event posted
  // before the call and every timer due now has run.
  struct Inspection {
    std::string phase;              // "idle", "launching", "running", "stopping", "switching", "ending"
    std::vector<TimePoint> timers;  // the awake deadlines of its timers, earliest first
    size_t checkWaiters = 0;        // requests sharing the check that runs
    size_t userCheckWaiters = 0;    // a person's requests waiting for a check of their own
    size_t stageWaiters = 0;        // requests sharing the download that runs
  };
  Inspection Inspect();

 private:
  enum class Phase { kIdle, kLaunching, kRunning, kStopping, kSwitching, kEnding };
  // What a stop is for: what follows the app's exit.
  enum class StopFor { kNothing, kRollback, kSwitch };
  // The pointer change a start begins with.
  enum class Switch {
    kNone,
    kPendingIfAny,         // a version left pending is switched in; a failure is logged and the current one runs
    kPending,              // the staged version is switched in; a failure starts nothing
    kRollback,             // the pointer falls back; a failure starts nothing
    kRollbackMissedReady,  // the same, for a release that only missed its ready time
    kRollbackProbation,    // the same, to the version the update replaced
  };
  static bool isRollback(Switch sw) {
    return sw == Switch::kRollback || sw == Switch::kRollbackMissedReady || sw == Switch::kRollbackProbation;
  }
  // Told how a start ended: the process id, or why nothing runs.
  using StartWaiter = std::function<void(const Result<int64_t>&)>;

  // One start of the app; its process is null until it has started.
  struct Launch {
    uint64_t seq = 0;
    Context ctx = Context::Background();  // of what asked for the start; its end kills the app
    Switch sw = Switch::kNone;
    std::string reason;  // of a rollback
    std::shared_ptr<ManagedProcess> process;
    std::string version;
    bool ready = false;
    bool adopted = false;  // started by a launcher before this one
    int readyFactor = 1;   // 2 for the second chance of a release that missed its ready time
    // The heartbeat interval the app declared in its ready report (0: none),
    // and the timer that counts three of them missed.
    Duration heartbeatInterval{0};
    EventLoop::TimerId heartbeatTimer = 0;
    // What a rollback after its stop says, and whether it goes back to the
    // version the update replaced.
    std::string stopReason;
    bool toPrevious = false;
    // Waiting for second copies of the app to end before it starts.
    bool deferred = false;
    // Its work runs on the thread that asked for it (Run's first start).
    bool byCaller = false;
    StopFor stopFor = StopFor::kNothing;
    bool ignoreKillErrors = false;
    bool forceKilled = false;
    Context stopCtx = Context::Background();  // of the command that asked for the stop
    EventLoop::TimerId readyTimer = 0;
    EventLoop::TimerId stopTimer = 0;
    // Ready reports that came before the process had started.
    std::vector<std::pair<ipc::AppReadyEvent, ReplyPtr<Error>>> early;
    // Who waits for this start; and, while it is stopped for a switch, who
    // waits for the start of the version switched to.
    std::vector<StartWaiter> waiters;
    std::vector<StartWaiter> switchWaiters;
  };

  // The relaunch an activation arms while a ready app runs (or while the
  // supervisor stops one with nothing to follow): that launch's exit before
  // `until` (on the continuous clock) starts the current version again,
  // RestartSettle later, unless a later activation or relaunch has moved the
  // generation. Only the latest activation can act, so one record serves.
  struct RelaunchWatch {
    uint64_t launchSeq = 0;  // 0: none armed
    uint64_t generation = 0;
    TimePoint until;
  };

  // What Status shows of the loop's state; published by the loop.
  struct View {
    std::string state = kStateIdle;
    std::string lastError;
    std::string lastErrorCode;  // the wire name of its code; empty beside a note
    std::string expectedVersion;
    Time lastHeartbeatAt;
    // The version a download-and-stage brings in, from the install request's
    // start until the pointer records it pending (or the attempt ends).
    std::string stagingVersion;
    // The last change of the current version in this run, for the status
    // while the version it brought in is current.
    std::string changedTo, updatedFrom, rolledBackFrom, rollbackReason;
    // Since when the app has missed three heartbeats in a row; zero while
    // it answers.
    Time notRespondingSince;
    // The last update check's time and, when it failed, its error.
    Time lastCheckAt;
    std::string lastCheckError;
    // The download that runs, for its rate: its number (one more for each),
    // when it began, and the counts the service still showed then.
    uint64_t download = 0;
    TimePoint downloadBegan;
    DownloadMeter::Counts downloadStale;
  };

  // The current version's executable and the pointer that names it.
  struct Resolved {
    std::string path;
    update::CurrentPointer pointer;
  };
  struct Switched {
    std::string from, to;  // both empty when nothing was pending
  };
  // The outcome of making sure a release is staged, with the pointer as read
  // after it.
  struct Staged {
    Error err;
    Result<update::CurrentPointer> pointer = Fail(Error::New("pointer not read"));
    bool setStaged = false;  // the state says "staged" now
    bool refused = false;    // err is a refusal before any work: the state stays
  };
  // Which check: one the schedule brings, one the app asks for, or one a
  // person asks for (the rollout bypassed).
  enum class CheckKind { kScheduled, kAsked, kUserInitiated };

  // ---- On any thread ----
  const std::string& pointerPath() const { return config_.CurrentPointerPath; }
  bool isWindows() const;
  update::PointerUpdateOptions pointerOptions() const;
  Result<Resolved> resolveCurrentExecutable() const;
  // Makes the pointer's pending version current, as the pointer names it when
  // it switches (the staged version checked first, the launcher copied on
  // macOS); the pointer is written last, in one read-change-write that
  // re-checks the pending version on the fresh record.
  Result<Switched> applyPendingPointer();
  // Records `version` as last known good when the pointer still names it
  // current. True when it was recorded, false when the pointer has moved on.
  Result<bool> markLastKnownGood(const std::string& version);
  // Downloads and stages the available release unless a version is pending.
  Staged stageWork(const Context& ctx);
  // The work of a start, on a task of its own (or the caller's thread): the
  // pointer change, the process start, then the wait for its exit.
  void startWork(const Context& group, std::shared_ptr<const Launch> launch);
  // Posts `command` to the loop and waits for its answer until `limit` has
  // passed or the loop has ended; nothing when it did not come.
  template <typename T>
  std::optional<T> ask(Duration limit, std::function<void(const ReplyPtr<T>&)> command);

  // Starts the loop's thread; called by the first event posted.
  void startLoop();

  // ---- On the loop ----
  void setState(const std::string& state, const Error& failure);
  void setState(const std::string& state, const std::string& note);
  void publish();
  // Removes the versions and downloads nothing names any more, once no
  // download runs.
  void pruneLayout();
  template <typename T>
  void answer(const ReplyPtr<T>& reply, T value) {
    publish();
    reply->Set(std::move(value));
  }
  // A start when the phase is idle; else the waiter is told ErrAppStartUnderWay.
  void requestStart(const Context& ctx, Switch sw, StartWaiter waiter);
  // Makes a new launch current and starts its work (after any second copy
  // of the app has ended).
  // `by_caller`: the caller runs its work (startWork), unless it must wait
  // for second copies of the app to end; launch->byCaller says which.
  std::shared_ptr<Launch> startLaunch(const Context& ctx, Switch sw, const std::string& reason,
                                      std::vector<StartWaiter> waiters, bool by_caller = false);
  void goLaunch(const std::shared_ptr<Launch>& launch);
  // The events of a start.
  void onSwitched(uint64_t seq, const Result<Switched>& switched);
  void onStarted(uint64_t seq, const Result<std::string>& version,
                 const Result<std::shared_ptr<ManagedProcess>>& process, int ready_factor);
  void onExited(uint64_t seq, const Error& wait_err);
  // Ends the current launch without an app: the phase is idle again.
  void endLaunch(const Error& err);
  void onReadyTimeout(uint64_t seq);
  void onStopTimer(uint64_t seq);
  // Stops the current app for `stop_for`: SIGTERM, SIGKILL kStopWait later,
  // given up kStopWait after that. False when SIGTERM could not be sent (err).
  bool stopApp(const Context& ctx, StopFor stop_for, bool ignore_kill_errors, Error& err);
  void stopFailed(Launch& launch, const Error& err);
  // A rollback for `reason`; "error" with the reason when the run's rollback
  // is spent. A version that failed its probation always goes back to the
  // version the update replaced.
  void rollback(const Context& ctx, const std::string& reason, bool probation = false);
  // Probation: a version switched in by an update must keep running for
  // ProbationTime after its first ready report (in total across its starts),
  // or be quit by the user, before it has passed; until then a crash or three
  // missed heartbeats roll it back to the version it replaced.
  bool onProbation(const Launch& launch) const;
  void probationPassed();
  void onHeartbeatsMissed(uint64_t seq);
  void armHeartbeatWatch(Launch& launch);
  void acceptReady(const ipc::AppReadyEvent& event, const Error& path_err, const ReplyPtr<Error>& reply);
  void activate(const Context& ctx, const ReplyPtr<bool>& reply);
  void onSecondExited(const std::shared_ptr<ManagedProcess>& second);
  // Goes on with a start that waited for second copies once none is left.
  void goIfSecondsGone();
  void relaunchAfterQuickExit(uint64_t generation, const Context& ctx);
  void shutdownAfterCleanExit(uint64_t generation);
  void beginSwitch(const Context& ctx, const ReplyPtr<Error>& reply);
  // The status that answers an apply: the state as it is, or, for a refusal
  // made before any work, the state "error" with the refusal.
  ipc::Status answerApply(const std::optional<Error>& refused);
  // Update work: at most one check and one download at a time; a request
  // that comes while one runs shares its outcome.
  void check(const Context& ctx, CheckKind kind, std::function<void(const Error&)> then);
  void onChecked(const Result<std::shared_ptr<const manifest::Manifest>>& found);
  void ensurePendingUpdate(const Context& ctx, std::function<void(const Staged&)> then);
  void onStaged(const Staged& staged);
  void backgroundPass(const Context& ctx);
  void armTick(const Context& ctx);
  void armRetry();

  const logging::Logger& logger_;
  Config config_;
  const Clock& clock_;
  std::shared_ptr<update::Service> update_;
  // The platform every status reports: the one the update service asks
  // manifests for. Set once, before any other thread sees the supervisor.
  std::string platform_;

  // Held across a change of the channel, so that the pointer and the update
  // service end with the same one whatever the order of two changes.
  Mutex channelMu_ ACQUIRED_BEFORE(viewMu_);
  // Read by Status on any thread; written only by the loop (publish).
  mutable Mutex viewMu_;
  View view_ GUARDED_BY(viewMu_);
  DownloadMeter meter_;
  // The channel in force, as the status reports it.
  std::string channel_ GUARDED_BY(viewMu_);

  // ---- The loop's own state: read and written on the loop thread only ----
  EventLoop loop_;
  View state_;  // what publish() copies to view_
  Phase phase_ = Phase::kIdle;
  std::shared_ptr<Launch> current_;  // null when idle (and in a switch's settle pause)
  uint64_t launchSeq_ = 0;
  // No second rollback until a version has proved itself (recorded as last
  // known good) or an update is switched in after a fallback came up: a long
  // run keeps a rollback for the next bad update, and a failing fallback
  // cannot loop.
  bool rollbackSpent_ = false;
  // A launch has reported ready since the last rollback: an update switched
  // in from here on has its rollback.
  bool readySinceRollback_ = false;
  int64_t readyRetryDepth_ = 0;
  uint64_t activationGeneration_ = 0;
  // The end of the last activation's window, on the continuous clock; none
  // once closed.
  std::optional<TimePoint> activationRetryUntil_;
  RelaunchWatch relaunchWatch_;
  struct Probation {
    explicit Probation(std::string v) : version(std::move(v)) {}
    std::string version;
    Duration served{0};              // run after ready, in earlier starts
    std::optional<TimePoint> since;  // of the start that runs now, on the awake clock
    EventLoop::TimerId timer = 0;
  };
  std::optional<Probation> probation_;
  // Second copies started by activations that still run, and those whose
  // start is under way.
  std::vector<std::shared_ptr<ManagedProcess>> liveSeconds_;
  size_t secondsStarting_ = 0;
  EventLoop::TimerId secondsTimer_ = 0;
  bool secondsForceKilled_ = false;
  // The last failed update check, until a check succeeds: an app's ready
  // report does not hide it behind "idle".
  Error checkError_;
  bool checking_ = false;
  CheckKind checkKind_ = CheckKind::kScheduled;  // of the check that runs
  std::vector<std::function<void(const Error&)>> checkWaiters_;
  // A person's checks asked for while one that keeps the rollout runs: a
  // check of their own follows it, under the context of the first of them.
  std::vector<std::function<void(const Error&)>> userCheckWaiters_;
  std::optional<Context> userCheckCtx_;
  bool staging_ = false;
  std::vector<std::function<void(const Staged&)>> stageWaiters_;
  bool ticking_ = false;
  // The context of the background checks, once they run, and the timer that
  // brings a failed check's retry before the next regular pass.
  std::optional<Context> tickCtx_;
  EventLoop::TimerId retryTimer_ = 0;
  bool pruneDue_ = false;  // a prune waits for the download that runs

  Signal shutdown_;   // raised at most once to end Run
  Signal loopEnded_;  // raised when the loop has ended: nothing answers any more

  // Last: destroyed first, so that its tasks are joined while the fields
  // above are still alive.
  TaskGroup tasks_;
};

template <typename T>
std::optional<T> Supervisor::ask(Duration limit, std::function<void(const ReplyPtr<T>&)> command) {
  auto reply = std::make_shared<Reply<T>>();
  if (!loop_.Post([command = std::move(command), reply] { command(reply); })) return std::nullopt;
  return reply->Wait(DeadlineFromNow(limit), loopEnded_);
}

// A new supervisor: zero durations replaced by their defaults, the operating
// system's process launcher and an update service built from the
// configuration when none is given. Never fails. `logger` and `clock` must
// outlive it.
std::shared_ptr<Supervisor> New(const logging::Logger& logger, Config config, const Clock& clock = RealClock());

}  // namespace kestrilo::supervisor
