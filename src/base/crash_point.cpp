#include "base/crash_point.h"

#if KESTRILO_TEST_SEAMS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kestrilo::files {

namespace internal {
std::atomic<bool> crashPointsArmed{false};
}  // namespace internal

namespace {

std::atomic<int64_t> passed{0};
int64_t killAt = 0;  // written once by ArmCrashPoints, before any point is passed
int logFd = -1;      // likewise

}  // namespace

void internal::passCrashPoint(std::string_view op, std::string_view path) {
  const int64_t n = passed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (logFd >= 0) {
    std::string line = std::to_string(n);
    line.append(" ").append(op).append(" ").append(path).append("\n");
    // One write per line: O_APPEND keeps lines of concurrent points whole.
    (void)!write(logFd, line.data(), line.size());
  }
  if (n == killAt) kill(getpid(), SIGKILL);
}

Error ArmCrashPoints(int64_t kill_at, const std::string& log_path) {
  if (!log_path.empty()) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Error::FromErrno("open", log_path, errno);
    logFd = fd;
  }
  killAt = kill_at;
  internal::crashPointsArmed.store(true, std::memory_order_relaxed);
  return {};
}

}  // namespace kestrilo::files

#endif  // KESTRILO_TEST_SEAMS
