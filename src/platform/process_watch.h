// Knowing a process that is not this process's child: when it started, which
// together with its id tells it from a later process that was given the same
// id, and a descriptor that reports its exit. One file per system:
// process_watch_linux.cpp (/proc and a pidfd), process_watch_darwin.cpp
// (libproc and kqueue).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "platform/descriptor.h"

namespace kestrilo::platform {

// When a process started, as the system keeps it: only ever compared with
// another reading on the same machine, never converted to a time. Two
// readings are equal exactly when they are of the same process.
//   Linux: Boot is the kernel's boot id (/proc/sys/kernel/random/boot_id),
//          Ticks the clock ticks from boot to the start (field 22 of
//          /proc/<pid>/stat), so that a process of an earlier boot with the
//          same id and tick count is another process.
//   macOS: Boot is the boot session's id (kern.bootsessionuuid), Ticks the
//          microseconds from the epoch to the start (pbi_start_tvsec and
//          pbi_start_tvusec of PROC_PIDTBSDINFO).
struct ProcessStartTime {
  std::string Boot{};
  uint64_t Ticks = 0;

  static auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("boot", &ProcessStartTime::Boot), Field("ticks", &ProcessStartTime::Ticks));
  }

  friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};

// "process is gone": the cause of the error for a process id that names no
// running process: none at all, or one that has exited and waits to be
// reaped (a zombie, which can no longer be signalled or talked to).
extern const Error ErrProcessGone;
// "no process descriptor on this system": the cause of ProcessExitWatch::Open's
// error where the system cannot watch another process's exit (a Linux kernel
// older than 5.3, a sandbox that forbids the call); callers then poll
// ReadProcessStartTime.
extern const Error ErrExitWatchUnsupported;

// The start time of the running process `pid`. Fails with "process <pid> is
// gone" (ErrProcessGone) when there is none (also for an id of 0 or less);
// else with the error of reading what the system tells ("read /proc/<pid>/stat:
// permission denied", "/proc/<pid>/stat: unexpected content").
// Any thread.
Result<ProcessStartTime> ReadProcessStartTime(int64_t pid);

// A descriptor that reports the exit of one process, its parent or not:
// Linux's pidfd, macOS's kqueue with an EVFILT_PROC NOTE_EXIT filter. It
// watches the process that holds the id when Open is called; a process that
// later gets the same id is never taken for it. Closed when the object goes
// (also after the exit was seen).
// Threads: one at a time; WaitForExit blocks, so the owner that calls it is
// the only one that touches the object until it returns.
class ProcessExitWatch {
 public:
  // Watches `pid`. Fails with "watch process <pid>: ..." and the cause
  // ErrProcessGone when no such process runs (or, on Linux, the id is not a
  // process's but a thread's), ErrExitWatchUnsupported when the system
  // offers no such descriptor, else the system's reason.
  static Result<ProcessExitWatch> Open(int64_t pid);

  ProcessExitWatch(ProcessExitWatch&&) noexcept = default;
  ProcessExitWatch& operator=(ProcessExitWatch&&) noexcept = default;

  // Blocks until the watched process has exited (true) or `wake_fd` has
  // become readable (false); a `wake_fd` of -1 is never readable. An exit
  // that was seen once is reported at once by every later call, whatever
  // `wake_fd` holds. An exited process counts as soon as it has exited,
  // before it is reaped. Errors read "watch process <pid>: <reason>".
  Result<bool> WaitForExit(int wake_fd);

 private:
  ProcessExitWatch(int64_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  int64_t pid_ = 0;
  UniqueFd fd_;
  bool exited_ = false;
};

}  // namespace kestrilo::platform
