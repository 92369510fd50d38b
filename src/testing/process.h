// Running the project's own programs from tests: the launcher, the test app,
// the tools built beside them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace kestrilo::test {

// The launcher under test (KESTRILO_LAUNCHER_BIN, set by the build for every
// test), and programs built beside it. Empty, with a test failure recorded,
// when the variable is unset.
std::string LauncherBin();
std::string BesideLauncher(std::string_view name);

// The sanitizer settings of this process and PATH, the only variables a
// started program inherits: everything else it sees the test sets.
std::vector<std::string> InheritedEnv();

struct Finished {
  int status = -1;  // the exit status, or -1 when it was ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// Runs `bin` with `args` and exactly `env`, feeds it `input`, and waits for it,
// collecting both outputs.
Finished Run(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::string_view input = {});

// A program left running while the test goes on; its standard error goes to
// a file (appended to, so a log can span several starts). Killed and reaped
// when destroyed.
class Process {
 public:
  Process() = default;
  Process(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& err_path);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The exit status once it has ended within `within` (-1 when a signal
  // ended it); nullopt when it still runs.
  std::optional<int> Wait(Duration within);
  // Sends `sig` and, for SIGKILL, reaps it.
  void Kill(int sig);

 private:
  void reset();

  pid_t pid_ = -1;
};

void SleepBriefly();

// Kills every app that the test app's log at `log_path` says was started
// ("start VERSION PID", where VERSION is empty for an app started by an
// activation). The apps run in process groups of their own and outlive a
// killed launcher. Returns once each killed app has ended (or after 20 s): a
// process killed with a large address space (a sanitized build's) takes a
// while to go, and a launcher started meanwhile would find it still running
// and take it over.
void KillLoggedApps(const std::string& log_path);

// Polls `done` every 10 ms until it holds or `within` has passed.
template <typename F>
bool Eventually(F done, Duration within = std::chrono::seconds(20)) {
  const TimePoint until = DeadlineFromNow(within);
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    SleepBriefly();
  }
  return true;
}

}  // namespace kestrilo::test
