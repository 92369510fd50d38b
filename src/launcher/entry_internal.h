// The launcher's steps behind Main: its settings from the environment, the
// layout, the activation hand-off and the bootstrap mode.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "launcher/entry.h"
#include "logging/logger.h"
#include "platform/app_paths.h"
#include "supervisor/app_record.h"
#include "supervisor/config.h"
#include "supervisor/process.h"

namespace kestrilo::launcher {

// The release server's HTTPS origin, set when the launcher is built.
std::string_view releaseOrigin();
std::string defaultManifestURL();

// KESTRILO_LAUNCHER_MANIFEST_URL when set, else the default manifest URL.
std::string manifestURL(const EnvLookup& env);
// Empty in test mode, else the release server's origin alone.
std::vector<std::string> updateAllowedOrigins(bool test_mode);
// KESTRILO_LAUNCHER_TEST_MODE is exactly "1".
bool testMode(const EnvLookup& env);

// Milliseconds from the named variable when it holds a positive base-10
// integer (optional sign, digits, within 64 bits); 0 otherwise. Counts too
// large for nanoseconds are capped.
Duration durationFromEnv(const EnvLookup& env, const char* name);
Duration parseMillis(std::string_view text);

// The auth-storage operation: unavailable outside Windows.
Error processAuthData();

// The layout paths (under KESTRILO_LAUNCHER_BASE_DIR when set), or a logged
// "launcher paths failed" and exit status 1.
struct PathsOutcome {
  platform::AppPaths paths;
  bool ok;
};
PathsOutcome launcherPaths(const logging::Logger& logger, const EnvLookup& env);

// How long a start waits for a running launcher to take "activate".
inline constexpr Duration kActivationHandoffDeadline = std::chrono::milliseconds(1200);

// The IPC endpoint of this system for the layout.
std::string endpointFor(const platform::AppPaths& paths);
// StateDir's "launcher-session.json".
std::string sessionPathFor(const platform::AppPaths& paths);

// Hands "activate" to a running launcher within kActivationHandoffDeadline.
// True when it took it. A failure other than a missing session file is
// logged as "existing launcher activation unavailable" when log_failure is set.
bool handOffActivation(const logging::Logger& logger, const std::string& session_path, const std::string& endpoint,
                       bool log_failure);

// How long a start that lost the endpoint to another launcher keeps trying to
// hand "activate" to it, since the winner may not have written its session
// file yet.
inline constexpr Duration kLostStartHandoffWindow = std::chrono::milliseconds(1000);
// Retries the hand-off of "activate" within kLostStartHandoffWindow; true when
// the running launcher took it. Its errors are not logged.
bool handOffAfterLostStart(const std::string& session_path, const std::string& endpoint);

// The app that a launcher before this one started and that runs on after it
// ended: what the app record says of it, and the process taken over.
struct AdoptedApp {
  supervisor::AppRecord record;
  std::shared_ptr<supervisor::ManagedProcess> process;
};

// What a start found in the app record.
struct FoundApp {
  std::optional<AdoptedApp> adopted;
  // A record file that is there and not taken, as it was found.
  bool stale = false;
  dev_t stale_dev = 0;
  ino_t stale_ino = 0;
};

// Takes over the app that the app record in `state_dir` names, when the
// record is there, talks to `endpoint` and names a process that still runs
// (AdoptProcess). Any other record is stale: one whose process is gone or was
// replaced under its id (after a power cut, a reboot, or an app that ended
// with its launcher) without a word, and any other (refused when read, of
// another endpoint, a process whose state the system does not tell) after the
// warning "app record not adopted". Removes nothing: this start may not hold
// the endpoint yet, and the launcher that does writes the record.
FoundApp findRunningApp(const logging::Logger& logger, const std::string& state_dir, const std::string& endpoint);

// Removes the stale record that findRunningApp found, while it is still that
// file: called once this launcher holds the endpoint, it leaves alone a record
// that a launch has written since. Best effort.
void removeStaleAppRecord(const std::string& state_dir, const FoundApp& found);

// The supervisor's configuration from the layout, the token and the environment.
supervisor::Config BuildConfig(const platform::AppPaths& paths, const std::string& token, const std::string& endpoint,
                               const EnvLookup& env);

// How long the bootstrap mode waits for a running launcher to take
// "restart-and-apply".
inline constexpr Duration kUpdateHandoffDeadline = std::chrono::seconds(20);

// What the bootstrap mode does besides its own decisions; tests replace them.
struct BootstrapSteps {
  // Installs the bundle of the running launcher as the version given and
  // returns the stable launcher path (BootstrapCurrentMacApp).
  std::function<Result<std::string>(const std::string& version)> install;
  // The layout, computed again after the install (BootstrapAppPaths).
  std::function<Result<platform::AppPaths>()> paths;
  // Starts the stable launcher without arguments and without waiting for it.
  std::function<Error(const std::string& launcher)> start;

  static BootstrapSteps Process();
};

// The bootstrap mode for release version `version`: installs the bundle, then
// hands "restart-and-apply" to a running launcher when the version has just
// become pending, or else starts the stable launcher. Logs
// "macOS launcher bootstrap failed" or "stable macOS launcher start failed"
// (status 1), and "existing launcher update handoff unavailable" (a warning,
// then the stable launcher is started) when the hand-off fails other than for
// a missing session file. Returns the exit status.
int RunBootstrap(const std::string& version, const logging::Logger& logger);
int RunBootstrap(const std::string& version, const logging::Logger& logger, const BootstrapSteps& steps);

}  // namespace kestrilo::launcher
