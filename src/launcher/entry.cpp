#include "launcher/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/files.h"
#include "base/path.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "launcher/entry_internal.h"
#include "platform/os.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "supervisor/adopted_process.h"
#include "supervisor/app_record.h"
#include "supervisor/supervisor.h"
#include "update/bootstrap.h"
#include "update/install_record.h"
#include "update/leftovers.h"
#include "update/pointer.h"
#include "update/service.h"

#if KESTRILO_TEST_SEAMS
#include "base/crash_point.h"
#endif

#ifndef KESTRILO_RELEASE_ORIGIN
#error "KESTRILO_RELEASE_ORIGIN must be set by the build"
#endif
#ifndef KESTRILO_TRUSTED_KEYS
#error "KESTRILO_TRUSTED_KEYS must be set by the build (empty: release signatures are not checked)"
#endif

namespace kestrilo::launcher {

using logging::ErrorContext;

EnvLookup ProcessEnvLookup() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

namespace {

// Crash-consistency tests stop the launcher at the durable step numbered by
// KESTRILO_LAUNCHER_TEST_KILL_AT, and read the steps it passed from the file
// named by KESTRILO_LAUNCHER_TEST_STEP_LOG. Only in test mode, and only in a
// build made for the test suite: the log is opened for appending wherever
// the variable points and its lines carry paths that the base directory
// chooses, so a shipped launcher must not read either variable at all.
void armCrashPoints([[maybe_unused]] const EnvLookup& env) {
#if KESTRILO_TEST_SEAMS
  if (!testMode(env)) return;
  // The power-loss tests' record of every change on disk, shared with the
  // update worker (which inherits the variable) and kestrilo-ctl.
  if (const std::string record = env(files::kStepRecordEnv); !record.empty()) (void)files::ArmStepRecorder(record);
  const std::string kill_at = env("KESTRILO_LAUNCHER_TEST_KILL_AT");
  const std::string log_path = env("KESTRILO_LAUNCHER_TEST_STEP_LOG");
  if (kill_at.empty() && log_path.empty()) return;
  // Text that is no step number kills at no step; the log is still kept.
  const int64_t n = ascii::ParseDecimal(kill_at).value_or(0);
  // A log that cannot be opened leaves the points unarmed; the test sees
  // no steps and fails there.
  (void)files::ArmCrashPoints(n, log_path);
#endif
}

// Under the endpoint's lock no other launcher runs on this layout, and under
// the layout lock no bootstrap or prune works on it, so what a killed one
// left half done (staging directories of either kind, partial downloads, the
// temporaries of the pointer, of the stable launcher and of its update
// worker, of the release record, the rollout bucket, the session file and the app record) is nobody's work in
// progress. Nothing the pointer names is
// touched, and nothing is followed through a link. Best effort: a leftover
// costs space, never correctness, and must not stop the start.
void removeLeftovers(const platform::AppPaths& paths) {
  // The record's lock is never taken under the layout lock, and not waited
  // for: a holder that never lets go would keep every app from starting.
  (void)update::RemoveRecordTemporaries(paths.StateDir);
  // This launcher holds the endpoint and has written its session file, and
  // it writes the app record only once it has started the app: a temporary
  // of either was left by a killed launcher.
  (void)files::RemoveStaleTemporaries(paths.StateDir,
                                      {std::string(path::Base(platform::SessionFilePath(paths.StateDir))),
                                       std::string(path::Base(platform::AppRecordPathIn(paths.StateDir)))});
  // Taking the lock also sweeps the pointer's temporaries. Tried once, not
  // waited for: whoever holds it works on the tree, and what it has made is
  // not ours to remove; the next start clears what is left then.
  Result<update::LayoutLock> layout =
      update::LayoutLock::Acquire(paths.CurrentPointerPath, {.OnLockFallback = nullptr, .LockWait = Duration(0)});
  if (!layout) return;
  (void)files::RemoveStaleTemporaries(paths.LauncherDir, platform::StableLauncherFileNames());
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths.CurrentPointerPath);
  if (!pointer) return;
  (void)update::RemoveLeftovers(paths.AppRoot, update::LiveSetOf(paths.AppRoot, *pointer));
}

// What this launcher has put on disk for others to find it by: the session
// file and the socket file its server bound, as they were then.
struct Published {
  std::string session_path;
  std::string endpoint;
  std::string token;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
};

Published publishedBy(const std::string& session_path, const std::string& endpoint, const std::string& token) {
  Published p{session_path, endpoint, token};
  // Right after the server bound it, under the endpoint's lock: the file is
  // its own.
  if (struct stat st; lstat(endpoint.c_str(), &st) == 0) {
    p.socket_dev = st.st_dev;
    p.socket_ino = st.st_ino;
  }
  return p;
}

// Removes the session file and then the socket, each only while it is still
// this launcher's, so that the next start finds no launcher here and becomes
// the running one without a word. Another launcher's are left alone: none can
// have replaced them while this one holds the endpoint's lock, but a file put
// there otherwise is not ours to remove. Best effort: what is left is a stale
// session, which the next start replaces without a word as well. The
// listener stays open until the process ends, and so does the lock, which
// keeps any other launcher from binding before the socket file is gone.
void withdraw(const Published& p) {
  (void)ipc::RemoveSessionFile(p.session_path, p.endpoint, p.token);
  if (struct stat st; p.socket_ino != 0 && lstat(p.endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                      st.st_dev == p.socket_dev && st.st_ino == p.socket_ino) {
    unlink(p.endpoint.c_str());
  }
}

}  // namespace

Mode ChooseMode(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--auth-protect" || args[0] == "--auth-unprotect")) return Mode::kAuthStorage;
  if (args.size() == 1 && args[0] == "--apply-staged") return Mode::kApplyStaged;
  if (args.size() == 2 && args[0] == "--bootstrap-macos") return Mode::kBootstrapMacOS;
  return Mode::kNormal;
}

std::string_view releaseOrigin() { return KESTRILO_RELEASE_ORIGIN; }

std::string defaultManifestURL() { return std::string(releaseOrigin()) + "/desktop/mac/manifest.json"; }

std::string manifestURL(const EnvLookup& env) {
  std::string url = env("KESTRILO_LAUNCHER_MANIFEST_URL");
  return url.empty() ? defaultManifestURL() : url;
}

std::vector<std::string> updateAllowedOrigins(bool test_mode) {
  if (test_mode) return {};
  return {std::string(releaseOrigin())};
}

bool testMode(const EnvLookup& env) { return env("KESTRILO_LAUNCHER_TEST_MODE") == "1"; }

Duration parseMillis(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Past the 64-bit range the text is no integer we accept.
  const std::optional<int64_t> ms = ascii::ParseDecimal(text);
  if (!ms || negative || *ms <= 0) return Duration(0);
  // Milliseconds whose nanoseconds overflow are capped, not wrapped.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
  if (*ms > kMaxMillis) return Duration(std::numeric_limits<int64_t>::max());
  return std::chrono::milliseconds(*ms);
}

Duration durationFromEnv(const EnvLookup& env, const char* name) { return parseMillis(env(name)); }

Error processAuthData() { return Error::New("Windows auth storage is unavailable"); }

PathsOutcome launcherPaths(const logging::Logger& logger, const EnvLookup& env) {
  if (std::string base = env(platform::kBaseDirEnv); !base.empty()) {
    return {platform::AppPathsFromBase(base), true};
  }
  platform::LayoutEnvironment layout = platform::LayoutEnvironment::Process();
  layout.getenv = env;
  Result<platform::AppPaths> paths = platform::DefaultAppPaths("", layout);
  if (!paths) {
    logger.Error("launcher paths failed", ErrorContext(paths.error()));
    return {{}, false};
  }
  return {*paths, true};
}

std::string endpointFor(const platform::AppPaths& paths) { return ipc::EndpointForOS("", paths.LauncherDir); }

std::string sessionPathFor(const platform::AppPaths& paths) { return platform::SessionFilePath(paths); }

bool handOffActivation(const logging::Logger& logger, const std::string& session_path, const std::string& endpoint,
                       bool log_failure) {
  // No session file simply means that no launcher has run here yet: the
  // usual first start asks nobody and spends nothing on a deadline.
  if (struct stat st; stat(session_path.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kActivationHandoffDeadline);
  ipc::HandoffResult result = ipc::TryActivateExisting(ctx, session_path, endpoint);
  cancel();
  if (result.handled) return true;
  // A session file whose socket is gone, or refuses the dial, was left by a
  // launcher that has ended (killed, or cut off by a power loss): the start
  // replaces both without a word.
  if (log_failure && result.err && !ipc::IsStaleSession(result.err)) {
    logger.Warn("existing launcher activation unavailable", ErrorContext(result.err));
  }
  return false;
}

bool handOffAfterLostStart(const std::string& session_path, const std::string& endpoint) {
  const TimePoint give_up = DeadlineFromNow(kLostStartHandoffWindow);
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kActivationHandoffDeadline);
    ipc::HandoffResult result = ipc::TryActivateExisting(ctx, session_path, endpoint);
    cancel();
    if (result.handled) return true;
    if (SteadyClock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

FoundApp findRunningApp(const logging::Logger& logger, const std::string& state_dir, const std::string& endpoint) {
  FoundApp found;
  // Before it is read: a record written after this is a newer file, and is
  // never taken for this one.
  struct stat st;
  if (state_dir.empty() || lstat(supervisor::AppRecordPath(state_dir).c_str(), &st) != 0) {
    // No record: no app outlived the launcher before this one. One that
    // cannot be looked at is read below and its error told.
    if (state_dir.empty() || errno == ENOENT) return found;
  } else {
    found.stale_dev = st.st_dev;
    found.stale_ino = st.st_ino;
  }
  Result<supervisor::AppRecord> record = supervisor::ReadAppRecord(state_dir);
  if (!record && IsNotExist(record.error())) return found;
  Error refused;
  if (!record) {
    refused = record.error();
  } else if (record->Endpoint != endpoint) {
    // An app that asks another endpoint would never reach this launcher.
    refused = Error::New("app record names endpoint " + record->Endpoint + ", not " + endpoint);
  } else {
    // Never cancelled: the app is not killed when something of this start
    // ends, only when it is stopped as any app is.
    Result<std::shared_ptr<supervisor::ManagedProcess>> process =
        supervisor::AdoptProcess(Context::Background(), record->PID, record->StartTime);
    if (process) {
      found.adopted = AdoptedApp{std::move(*record), std::move(*process)};
      return found;
    }
    // The app ended with its launcher, or its launcher's machine went down:
    // the record is what they left, and nothing is wrong.
    if (!Is(process.error(), supervisor::ErrAppProcessGone)) refused = process.error();
  }
  if (refused) logger.Warn("app record not adopted", ErrorContext(refused));
  found.stale = true;
  return found;
}

void removeStaleAppRecord(const std::string& state_dir, const FoundApp& found) {
  if (!found.stale) return;
  const std::string file = supervisor::AppRecordPath(state_dir);
  // The launch that follows writes a record of its own; a record that cannot
  // be removed now is replaced then.
  if (struct stat st; lstat(file.c_str(), &st) == 0 && st.st_dev == found.stale_dev && st.st_ino == found.stale_ino) {
    (void)supervisor::RemoveAppRecord(state_dir);
  }
}

supervisor::Config BuildConfig(const platform::AppPaths& paths, const std::string& token, const std::string& endpoint,
                               const EnvLookup& env) {
  supervisor::Config config;
  config.ManifestURL = manifestURL(env);
  config.AppPath = env("KESTRILO_ELECTRON_APP_PATH");
  config.AppRoot = paths.AppRoot;
  config.CurrentPointerPath = paths.CurrentPointerPath;
  config.StateDir = paths.StateDir;
  config.LauncherPath = platform::StableLauncherPath(paths);
  config.Channel = env("KESTRILO_UPDATE_CHANNEL");
  config.ChannelFromEnvironment = !config.Channel.empty();
  if (config.Channel.empty()) config.Channel = update::kChannelDefault;
  config.OS = std::string(platform::RunningOS());
  config.LauncherToken = token;
  config.IPCEndpoint = endpoint;
  config.ReadyTimeout = durationFromEnv(env, "KESTRILO_LAUNCHER_READY_TIMEOUT_MS");
  config.ProbationTime = durationFromEnv(env, "KESTRILO_LAUNCHER_PROBATION_MS");
  config.AllowedUpdateOrigins = updateAllowedOrigins(testMode(env));
  config.TrustedReleaseKeys = update::ParseTrustedKeys(KESTRILO_TRUSTED_KEYS);
  return config;
}

BootstrapSteps BootstrapSteps::Process() {
  return BootstrapSteps{
      .install = [](const std::string& version) { return update::BootstrapCurrentMacApp(version); },
      .paths = [] { return platform::BootstrapAppPaths(); },
      .start = [](const std::string& launcher) -> Error {
        Result<pid_t> pid = platform::StartProcess(launcher, {});
        return pid ? Error() : pid.error();
      },
  };
}

int RunBootstrap(const std::string& version, const logging::Logger& logger) {
  return RunBootstrap(version, logger, BootstrapSteps::Process());
}

int RunBootstrap(const std::string& version, const logging::Logger& logger, const BootstrapSteps& steps) {
  Result<std::string> launcher = steps.install(version);
  if (!launcher) {
    logger.Error("macOS launcher bootstrap failed", ErrorContext(launcher.error()));
    return 1;
  }
  // Only a version that this run has just made pending is handed over: when it
  // was current already, or a newer one waits, the stable launcher's start
  // does the right thing on its own. A layout or pointer that cannot be read
  // now leaves that start as the way on.
  if (Result<platform::AppPaths> paths = steps.paths()) {
    Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths->CurrentPointerPath);
    if (pointer && pointer->PendingVersion == version) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kUpdateHandoffDeadline);
      ipc::HandoffResult result = ipc::TryRestartAndApplyExisting(ctx, sessionPathFor(*paths), endpointFor(*paths));
      cancel();
      if (result.handled) return 0;
      // No session file, or one whose socket is gone: no launcher runs here.
      if (result.err && !IsNotExist(result.err)) {
        logger.Warn("existing launcher update handoff unavailable", ErrorContext(result.err));
      }
    }
  }
  if (Error err = steps.start(*launcher)) {
    logger.Error("stable macOS launcher start failed", ErrorContext(err));
    return 1;
  }
  return 0;
}

// The running launcher's part of Main, once it knows its paths, endpoint and
// token: serves the app until the launcher ends.
int serve(const logging::Logger& logger, const platform::AppPaths& app_paths, const std::string& endpoint,
          const std::string& session_path, FoundApp& found, const std::string& token, const EnvLookup& env,
          const Error& blocked);

int Main(const std::vector<std::string>& args, const logging::Logger& logger, const EnvLookup& env) {
  // Every mode that changes the layout passes the crash points.
  armCrashPoints(env);
  switch (ChooseMode(args)) {
    case Mode::kAuthStorage:
      logger.Error("Windows auth storage operation failed", ErrorContext(processAuthData()));
      return 1;
    case Mode::kApplyStaged:
      return launcherPaths(logger, env).ok ? 0 : 1;
    case Mode::kBootstrapMacOS:
      return RunBootstrap(args[1], logger);
    case Mode::kNormal:
      break;
  }
  // Before any thread starts, so that every thread inherits the mask: the
  // termination signals then wait for this thread's wait below, and nothing
  // else ever sees them. A start that hands off or fails ends with them pending.
  const Error blocked = platform::BlockTerminationSignals();
  PathsOutcome paths = launcherPaths(logger, env);
  if (!paths.ok) return 1;
  std::string endpoint = endpointFor(paths.paths);
  std::string session_path = sessionPathFor(paths.paths);
  if (handOffActivation(logger, session_path, endpoint, /*log_failure=*/true)) return 0;
  // An app that outlived the launcher before this one (killed, crashed, or
  // ended by a signal) is taken over, not started again beside itself: it
  // keeps the token it was started with, so this launcher serves that one on
  // the same endpoint, and writes it in the session file for the tools.
  FoundApp found = findRunningApp(logger, paths.paths.StateDir, endpoint);
  std::optional<AdoptedApp>& adopted = found.adopted;
  Result<std::string> token = adopted ? Result<std::string>(adopted->record.Token) : ipc::GenerateToken();
  if (!token) {
    logger.Error("launcher token failed", ErrorContext(token.error()));
    return 1;
  }
  // From here on the lines are also kept in the state directory, with the
  // life of updates and of the app at level "info": started from the Dock or
  // a desktop menu, standard error goes nowhere.
  static logging::Logger* volatile kept_logger = nullptr;
  const logging::Logger* full_logger = &logger;
  (void)files::MakeDirs(paths.paths.StateDir, 0700);  // else the open says why
  if (Result<std::shared_ptr<logging::FileSink>> file =
          logging::FileSink::Open(platform::LauncherLogPathIn(paths.paths.StateDir));
      !file) {
    logger.Warn("launcher log file unavailable", ErrorContext(file.error()));
  } else {
    kept_logger = new logging::Logger(std::make_shared<logging::FdSink>(STDERR_FILENO), *file);
    full_logger = kept_logger;
  }
  return serve(*full_logger, paths.paths, endpoint, session_path, found, *token, env, blocked);
}

int serve(const logging::Logger& logger, const platform::AppPaths& app_paths, const std::string& endpoint,
          const std::string& session_path, FoundApp& found, const std::string& token, const EnvLookup& env,
          const Error& blocked) {
  std::optional<AdoptedApp>& adopted = found.adopted;
  supervisor::Config config = BuildConfig(app_paths, token, endpoint, env);
  // The supervisor and the server live until the process ends: nothing stops
  // them on the way out (the app keeps running when the launcher ends), so
  // they are never destroyed. The pointers keep them reachable; volatile,
  // since stores that nothing reads back are otherwise dropped, and the leak
  // checker of a sanitized build then fails a start that handed over.
  static std::shared_ptr<supervisor::Supervisor>* volatile kept_supervisor = nullptr;
  static ipc::Server* volatile kept_server = nullptr;
  kept_supervisor = new std::shared_ptr<supervisor::Supervisor>(supervisor::New(logger, std::move(config)));
  kept_server = new ipc::Server;
  supervisor::Supervisor& super = **kept_supervisor;
  ipc::Server& server = *kept_server;
  // Before the server takes commands, so that no activation starts a second
  // copy first, and before Run, which then starts nothing: the adopted app is
  // the current launch, past its ready report, and its exit is handled like
  // any.
  if (adopted) {
    if (Error err = super.Adopt(adopted->process, adopted->record)) {
      logger.Error("app adoption failed", ErrorContext(err));
      return 1;
    }
    logger.Info("app adopted",
                {{"pid", json::Value(adopted->process->PID())}, {"version", json::Value(adopted->record.Version)}});
  }
  server.Endpoint = endpoint;
  server.Token = token;
  server.Handler = *kept_supervisor;
  if (Error err = server.Start(Context::Background())) {
    // The launcher that won the endpoint may not have written its session
    // file yet: give it a moment before giving up.
    if (handOffAfterLostStart(session_path, endpoint)) return 0;
    logger.Error("launcher ipc failed", ErrorContext(err));
    return 1;
  }
  if (Error err = ipc::WriteSessionFile(session_path, endpoint, token, Time::Now())) {
    logger.Error("launcher session failed", ErrorContext(err));
    return 1;
  }
  const Published published = publishedBy(session_path, endpoint, token);
  // Under the endpoint's lock: only this launcher writes the record now.
  removeStaleAppRecord(app_paths.StateDir, found);
  // SIGTERM, SIGINT and SIGHUP end this launcher at once and with status 0,
  // without its files: the app runs on in its own process group, signalled
  // by nobody, and the next start becomes the running launcher. Neither the
  // supervisor nor the server is stopped on the way: stopping them would
  // stop the app, or wait for commands in progress. _exit runs no
  // destructors under the threads that still run.
  // This thread, idle while the supervisor runs, takes them. Without the
  // mask, a termination signal still ends the launcher, with its files left
  // behind: the system's default.
  if (blocked) logger.Warn("launcher signal handling failed", ErrorContext(blocked));
  removeLeftovers(app_paths);
  Error run_err = super.Start(Context::Background());
  if (!run_err && blocked) {
    super.Ended().Wait();
  } else if (!run_err) {
    platform::TerminationWait wait;
    const uint64_t ended = super.Ended().Subscribe([&wait] { wait.Interrupt(); });
    if (super.Ended().Raised()) wait.Interrupt();
    if (wait.Wait() != 0) {
      withdraw(published);
      _exit(0);
    }
    super.Ended().Unsubscribe(ended);
  }
  // The launcher ends here too: after the app's clean exit, or a failed
  // first launch.
  withdraw(published);
  if (run_err) {
    logger.Error("launcher failed", ErrorContext(run_err));
    return 1;
  }
  return 0;
}

}  // namespace kestrilo::launcher
