// An app process that this launcher did not start: one that an earlier
// launcher started and that outlived it (a crash, a forced quit, a kill), which
// the next launcher takes over instead of starting a second copy. The app
// record (supervisor/app_record.h) says which process that is.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "platform/process_watch.h"
#include "supervisor/process.h"

namespace kestrilo::supervisor {

// "the app process is gone": the cause of AdoptProcess's error when the id
// names no running process, or one other than the recorded one (its id was
// given to a later process).
extern const Error ErrAppProcessGone;
// "exit status unknown": what Wait of an adopted process returns once it has
// exited. A process that is not our child cannot be reaped by us, and the
// system tells its status only to the one that reaps it; so the exit is
// reported as not known to be clean (Wait's contract: success only for exit
// status 0). A supervisor that treats an adopted app as past its ready report
// tells this exit from others with Is(err, ErrExitStatusUnknown).
extern const Error ErrExitStatusUnknown;

// Takes over the running process `pid` that started at `start` (as
// platform::ReadProcessStartTime read it when it was launched), as a
// ManagedProcess whose Wait returns when it exits.
//
// Fails with ErrAppProcessGone as "app process <pid> is gone" when no such
// process runs (or it has exited and waits to be reaped), and as "app process
// <pid> is gone: its id belongs to another process now" when the start time
// differs; with "adopt app process <pid>: <reason>" when the system does not
// tell; with the context's error when it has already ended (nothing is
// adopted or signalled).
//
// The exit is watched through a process descriptor where the system has one
// (a pidfd on Linux, a kqueue on macOS), else by reading the start time again
// every 250 ms: the process counts as exited once it is gone or its id names
// a process with another start time.
//
// The object, as osProcess:
// - Kill and ForceKill signal the process group made when it was launched
//   (its id is the process id; it led a group of its own), falling back to
//   SIGKILL for the process alone when the group signal fails, and only
//   while the process is still the same one: the start time is read again
//   right before the signal. Once it is gone, or Wait has seen it exit, both
//   return ErrProcessDone and signal nothing. An error reading the start time
//   is returned and nothing is signalled.
// - Wait blocks until the process has exited and returns ErrExitStatusUnknown.
//   Cancelling `ctx` sends the process (alone, while it is the same one)
//   SIGKILL, as for a started process, and ends a blocked Wait at once with
//   the context's error, whether or not the process has exited by then; a
//   Wait called after that returns the context's error at once. Called once:
//   a second Wait returns ErrWaitCalled.
// - PID is `pid`.
// Threads: Kill, ForceKill and PID from any thread, also while another thread
// is blocked in Wait. The descriptors it holds (the exit watch and the pipe
// that wakes Wait) are closed when it is destroyed, and the exit watch
// already when Wait has seen the exit.
Result<std::shared_ptr<ManagedProcess>> AdoptProcess(const Context& ctx, int64_t pid,
                                                     const platform::ProcessStartTime& start);

}  // namespace kestrilo::supervisor
