// The signals that ask a process to end (SIGTERM, SIGINT, SIGHUP), taken by
// a thread that waits for them rather than by a handler: what is done about
// them is ordinary code, which may allocate, lock and read files.
#pragma once

#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace kestrilo::platform {

inline constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Blocks the termination signals in the calling thread. Every thread it
// starts later inherits the mask, so none of them is ended or interrupted by
// these signals: they stay pending until a TerminationWatcher takes them.
// To be called before the process starts any other thread, since a thread
// started earlier keeps the default action, and a signal delivered to it
// ends the process at once. StartProcess gives a child an empty mask.
Error BlockTerminationSignals();
// Unblocks them again in the calling thread, which then takes them with
// their default action (ending the process) when no watcher waits.
Error UnblockTerminationSignals();

// One thread that waits for the first termination signal sent to the process
// and calls `on_signal` with its number, on that thread; then the thread
// ends. The signals must be blocked in every thread of the process
// (BlockTerminationSignals), or one that leaves them open may be given the
// signal instead.
class TerminationWatcher {
 public:
  // Fails with "termination watcher cannot start a thread" when its thread
  // cannot be started.
  static Result<std::unique_ptr<TerminationWatcher>> Start(std::function<void(int signo)> on_signal);
  // Stop.
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  // Ends the wait, so that a signal from now on is no longer taken, and joins
  // the thread; an on_signal already called runs to its end first. Must not
  // be called from on_signal. Idempotent.
  void Stop();

 private:
  TerminationWatcher() = default;
  void waitLoop(const std::function<void(int)>& on_signal);

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kestrilo::platform
