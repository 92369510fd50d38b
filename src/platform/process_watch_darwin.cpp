#include <libproc.h>
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/process_watch.h"
#include "platform/process_watch_internal.h"

namespace kestrilo::platform {

Result<ProcessStartTime> ReadProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return Fail(ProcessGoneError(pid));
  struct proc_bsdinfo info;
  std::memset(&info, 0, sizeof info);
  // It fails with 0 or -1, errno set (ESRCH for no such process) or not.
  errno = 0;
  const int n = proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n <= 0) {
    const int code = errno != 0 ? errno : ESRCH;
    if (code == ESRCH) return Fail(ProcessGoneError(pid));
    return Fail(Error::FromErrno("proc_pidinfo", std::to_string(pid), code));
  }
  if (n < static_cast<int>(sizeof info))
    return Fail(Error::New("proc_pidinfo " + std::to_string(pid) + ": short answer"));
  // Exited, waiting to be reaped.
  if (info.pbi_status == SZOMB) return Fail(ProcessGoneError(pid));

  ProcessStartTime start;
  start.Ticks = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000 + static_cast<uint64_t>(info.pbi_start_tvusec);
  char boot[64] = {};
  size_t size = sizeof boot - 1;
  if (sysctlbyname("kern.bootsessionuuid", boot, &size, nullptr, 0) != 0) {
    return Fail(Error::FromErrno("sysctl", "kern.bootsessionuuid", errno));
  }
  start.Boot = std::string(boot, strnlen(boot, size));
  if (start.Boot.empty()) return Fail(Error::New("sysctl kern.bootsessionuuid: unexpected content"));
  return start;
}

Result<ProcessExitWatch> ProcessExitWatch::Open(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return Fail(WatchError(pid, ESRCH));
  // A kqueue is never inherited by a child (fork does not copy it); it is
  // marked close-on-exec all the same.
  UniqueFd kq(kqueue());
  if (!kq.valid()) return Fail(WatchError(pid, errno));
  if (SetCloseOnExec(kq.get()) != 0) return Fail(WatchError(pid, errno));
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  int rc;
  do {
    rc = kevent(kq.get(), &change, 1, nullptr, 0, nullptr);
  } while (rc < 0 && errno == EINTR);
  // ESRCH: no such process, or one that has already exited.
  if (rc < 0) return Fail(WatchError(pid, errno));
  return ProcessExitWatch(pid, std::move(kq));
}

Result<bool> ProcessExitWatch::WaitForExit(int wake_fd) {
  // NOTE_EXIT is delivered once, and the filter is gone after it: the exit
  // is remembered for later calls.
  if (exited_) return true;
  struct kevent change{};
  int changes = 0;
  if (wake_fd >= 0) {
    EV_SET(&change, static_cast<uintptr_t>(wake_fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    changes = 1;
  }
  struct kevent events[2];
  for (;;) {
    const int n = kevent(fd_.get(), &change, changes, events, 2, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WatchError(pid_, errno));
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].flags & EV_ERROR) return Fail(WatchError(pid_, static_cast<int>(events[i].data)));
      if (events[i].filter == EVFILT_PROC && (events[i].fflags & NOTE_EXIT) != 0) exited_ = true;
      if (events[i].filter == EVFILT_READ) woken = true;
    }
    if (exited_) return true;
    if (woken) return false;
  }
}

}  // namespace kestrilo::platform
