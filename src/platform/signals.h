// The signals that ask a process to end (SIGTERM, SIGINT, SIGHUP), taken by
// a thread that waits for them rather than by a handler: what is done about
// them is ordinary code, which may allocate, lock and read files.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>

#include "base/error.h"

namespace kestrilo::platform {

inline constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Blocks the termination signals in the calling thread. Every thread it
// starts later inherits the mask, so none of them is ended or interrupted by
// these signals: they stay pending until a TerminationWait takes them.
// To be called before the process starts any other thread, since a thread
// started earlier keeps the default action, and a signal delivered to it
// ends the process at once. StartProcess gives a child an empty mask.
Error BlockTerminationSignals();
// Unblocks them again in the calling thread, which then takes them with
// their default action (ending the process) when no watcher waits.
Error UnblockTerminationSignals();

// Waits, on the thread that made it, for the first termination signal sent
// to the process, or for Interrupt from another thread. It takes no thread of
// its own: the launcher's main thread, idle while the supervisor runs, waits
// here. The signals must be blocked in every thread of the process
// (BlockTerminationSignals), or one that leaves them open may be given the
// signal instead.
class TerminationWait {
 public:
  TerminationWait() : thread_(pthread_self()) {}
  TerminationWait(const TerminationWait&) = delete;
  TerminationWait& operator=(const TerminationWait&) = delete;

  // On the thread that made it: the signal's number, or 0 once Interrupt has
  // been called (before the wait too).
  int Wait();
  // Any thread: ends the wait, which then takes no signal.
  void Interrupt();

 private:
  const pthread_t thread_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace kestrilo::platform
