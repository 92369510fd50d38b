#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "platform/process_watch.h"
#include "platform/process_watch_internal.h"

namespace kestrilo::platform {

namespace {

// A file of /proc, read whole: what it holds, or the errno of the failure.
struct ProcText {
  std::string text;
  int error = 0;
};

ProcText readProcFile(const std::string& path) {
  ProcText out;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    out.error = errno;
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return out;
    }
    if (n == 0) return out;
    out.text.append(buf, static_cast<size_t>(n));
  }
}

// The fields of /proc/<pid>/stat from the third on (the state first): the
// second, the command name in parentheses, may hold blanks and parentheses
// itself, so the fields begin after the last ")".
bool statFields(std::string_view stat, std::string_view& state, std::string_view& start_ticks) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  // Field 22 is the 20th from the third.
  constexpr int kStartTimeIndex = 22 - 3;
  int index = 0;
  while (!rest.empty()) {
    size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = rest.find_first_of(" \n");
    std::string_view field = rest.substr(0, end);
    if (index == 0) state = field;
    if (index == kStartTimeIndex) {
      start_ticks = field;
      return !state.empty();
    }
    ++index;
    rest.remove_prefix(field.size());
  }
  return false;
}

}  // namespace

Result<ProcessStartTime> ReadProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return Fail(ProcessGoneError(pid));
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  ProcText stat = readProcFile(path);
  // A process that ends while its file is read gives ESRCH.
  if (stat.error == ENOENT || stat.error == ESRCH) return Fail(ProcessGoneError(pid));
  if (stat.error != 0) return Fail(Error::FromErrno("read", path, stat.error));
  std::string_view state, ticks;
  ProcessStartTime start;
  if (!statFields(stat.text, state, ticks)) return Fail(Error::New(path + ": unexpected content"));
  // Exited, waiting to be reaped (Z), or being reaped (X).
  if (state == "Z" || state == "X" || state == "x") return Fail(ProcessGoneError(pid));
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), start.Ticks);
  if (ec != std::errc() || end != ticks.data() + ticks.size()) return Fail(Error::New(path + ": unexpected content"));

  const std::string boot_path = "/proc/sys/kernel/random/boot_id";
  ProcText boot = readProcFile(boot_path);
  if (boot.error != 0) return Fail(Error::FromErrno("read", boot_path, boot.error));
  while (!boot.text.empty() && (boot.text.back() == '\n' || boot.text.back() == ' ')) boot.text.pop_back();
  if (boot.text.empty()) return Fail(Error::New(boot_path + ": unexpected content"));
  start.Boot = std::move(boot.text);
  return start;
}

Result<ProcessExitWatch> ProcessExitWatch::Open(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return Fail(WatchError(pid, ESRCH));
  // Called through syscall: the C library's wrapper is newer than some of
  // the systems we run on. The descriptor is always close-on-exec.
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    const int code = errno;
    // A sandbox that does not know the call refuses it with EPERM; a thread's
    // id is no process to watch.
    if (code == EPERM) return Fail(Error::Marked(WatchError(pid, code), ErrExitWatchUnsupported));
    if (code == EINVAL) return Fail(Error::Marked(WatchError(pid, code), ErrProcessGone));
    return Fail(WatchError(pid, code));
  }
  return ProcessExitWatch(pid, UniqueFd(static_cast<int>(fd)));
}

Result<bool> ProcessExitWatch::WaitForExit(int wake_fd) {
  if (exited_) return true;
  // A pidfd is readable once the process has exited, and stays so.
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WatchError(pid_, errno));
    }
    if (fds[0].revents & POLLNVAL) return Fail(WatchError(pid_, EBADF));
    if (fds[0].revents != 0) {
      exited_ = true;
      return true;
    }
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace kestrilo::platform
