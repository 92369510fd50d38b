#include "base/crash_point.h"

#if KESTRILO_TEST_SEAMS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace kestrilo::files {

namespace internal {
std::atomic<bool> crashPointsArmed{false};
std::atomic<bool> stepRecorderArmed{false};
std::atomic<FlushObserver> flushObserver{nullptr};
std::atomic<TreeClimbHook> treeClimbHook{nullptr};
std::atomic<FlockFunction> flockFunction{nullptr};
}  // namespace internal

void SetFlushObserver(FlushObserver observer) { internal::flushObserver.store(observer, std::memory_order_relaxed); }
void SetTreeClimbHook(TreeClimbHook hook) { internal::treeClimbHook.store(hook, std::memory_order_relaxed); }
void SetFlock(FlockFunction fn) { internal::flockFunction.store(fn, std::memory_order_relaxed); }

namespace {

std::atomic<int64_t> passed{0};
int64_t killAt = 0;  // written once by ArmCrashPoints, before any point is passed
int logFd = -1;      // likewise
int recordFd = -1;   // written once by ArmStepRecorder

void appendHex(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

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

// One line a step: the operation, then the path and the argument in hex
// (either may hold any byte), then a number. One write a line: O_APPEND keeps
// the lines of every process that shares the log whole and in order.
// Paths are made absolute here, where the recorder is armed, so that callers
// pass what they act on and an unarmed step computes nothing.
void internal::recordStep(std::string_view op, std::string_view target, std::string_view arg, int64_t number) {
  std::string line(op);
  line += ' ';
  appendHex(line, path::Abs(target));
  line += ' ';
  if (arg.empty()) line += '-';
  appendHex(line, op == "rename" ? path::Abs(arg) : std::string(arg));
  line += ' ';
  line += std::to_string(number);
  line += '\n';
  (void)!write(recordFd, line.data(), line.size());
}

void internal::recordWrite(int fd, std::string_view path, std::string_view data) {
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;  // a pipe or a socket: nothing on disk
  recordStep("write", path, data, static_cast<int64_t>(end) - static_cast<int64_t>(data.size()));
}

Error ArmStepRecorder(const std::string& log_path) {
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open", log_path, errno);
  recordFd = fd;
  internal::stepRecorderArmed.store(true, std::memory_order_relaxed);
  return {};
}

}  // namespace kestrilo::files

#endif  // KESTRILO_TEST_SEAMS
